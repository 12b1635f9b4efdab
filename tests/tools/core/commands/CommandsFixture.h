// A core in process on a virtual clock, with a scripted media, a support folder of its own
// and, on demand, a fake Serato paired with it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Queue.h"
#include "platform/VirtualClock.h"
#include "tests/peers/fake_serato/FakeSerato.h"
#include "tests/tools/core/phone/ScriptedMedia.h"
#include "tools/core/Core.h"

namespace marovek::test {

// The support folder is fixed for the process at first use, so every test shares one and
// starts with it empty.
inline const std::string& supportDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/marovek-commands-XXXXXX";
    std::string d = ::mkdtemp(tmpl);
    ::setenv("MAROVEK_SUPPORT_DIR", (d + "/support").c_str(), 1);
    return d + "/support";
  }();
  return dir;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Detections answered from a script: the result by file, and the calls seen.
class DetectMedia : public ScriptedMedia {
 public:
  struct Call {
    std::string path;
    double sec;
    std::string focus;
  };
  std::optional<JS> detectNote(const std::string& path, double sec,
                               std::string_view focus) override {
    std::lock_guard<std::mutex> g(dmu);
    calls.push_back({path, sec, std::string(focus)});
    if (throws) throw std::runtime_error("no decode");
    return result;
  }
  std::vector<Call> seen() {
    std::lock_guard<std::mutex> g(dmu);
    return calls;
  }
  std::optional<JS> result;
  bool throws = false;

 private:
  std::mutex dmu;
  std::vector<Call> calls;
};

using Bytes = std::vector<uint8_t>;

class CommandsFixture : public ::testing::Test {
 protected:
  static constexpr double START = 1'700'000'000'000.0;

  void SetUp() override {
    std::filesystem::remove_all(supportDir());
    Media::install(media);
    core = Core::create("test", false, false);
    core->log = [this](std::string_view l) { logs.emplace_back(l); };
  }
  void TearDown() override {
    media->release();
    if (serato) core->serato->stop();
    // Media work still running must end before the media goes.
    Queue::runMainFor(std::chrono::milliseconds(20));
    Media::install(nullptr);
  }

  // A fake Serato paired with the core.
  void pair() {
    serato = std::make_unique<FakeSerato>();
    core->serato->server->secret = FakeSerato::testKey();
    core->serato->start();
    ASSERT_TRUE(serato->connect(core->serato->port()));
    ASSERT_TRUE(serato->handshake());
    ASSERT_TRUE(serato->waitFor([&] { return core->paired() && core->serato->session; }));
    logs.clear();
  }
  // The control messages Serato received under that name, after `from`.
  std::vector<OSCMessage> controls(const std::string& name) {
    serato->pump();
    return serato->withAddress("/Control/ACI/" + name);
  }
  static OSCMessage control(const std::string& name, int deck, float v) {
    return OSCMessage("/Control/ACI/" + name, {int32_t{0}, int32_t(deck), int32_t{0}, v});
  }

  void command(Bytes payload, uint8_t kind, const std::string& from = "usb") {
    Bytes m{0x7D, 'K', 'Q', kind};
    m.insert(m.end(), payload.begin(), payload.end());
    core->phoneCommand(m, from);
  }
  void commandText(uint8_t kind, std::string_view text, const std::string& from = "usb") {
    Bytes m = PhoneMessage::text(kind, text);
    core->phoneCommand(m, from);
  }
  bool until(const std::function<bool()>& pred) {
    return Queue::runMainUntil(pred, std::chrono::seconds(5));
  }
  std::vector<std::string> take() { return std::exchange(logs, {}); }
  Deck& deck(int d) { return *core->decks[d]; }

  VirtualClock clock{START};
  std::shared_ptr<DetectMedia> media = std::make_shared<DetectMedia>();
  std::shared_ptr<Core> core;
  std::unique_ptr<FakeSerato> serato;
  std::vector<std::string> logs;
  const bool supportReady = (supportDir(), true);
};

}  // namespace marovek::test

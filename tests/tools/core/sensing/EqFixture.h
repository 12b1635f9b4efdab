// An EQ watcher without MIDI: the test lists the sources and hands it messages directly, in
// a support folder of its own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "shared/Support.h"
#include "tools/core/sensing/EqWatch.h"

namespace marovek::test {

// Set before anything reads the support folder, which is fixed for the process.
inline const std::string& supportDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/marovek-eq-XXXXXX";
    std::string d = mkdtemp(tmpl);
    setenv("MAROVEK_SUPPORT_DIR", d.c_str(), 1);
    return d;
  }();
  return dir;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class EqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Support::dir(), supportDir());
    std::filesystem::remove(EqWatch::FILE());
  }
  void TearDown() override { std::filesystem::remove(EqWatch::FILE()); }

  // A watcher reading whatever eq-maps.json holds now.
  std::shared_ptr<EqWatch> make() {
    auto w = EqWatch::make(false);
    w->log = [this](std::string_view l) { lines.emplace_back(l); };
    w->onChange = [this](int deck) { changes.push_back(deck); };
    w->listing = [this] { return present; };
    return w;
  }
  // A source appears; its reference is fixed by its name's place in the test.
  MidiRef plug(const std::string& name) {
    MidiEndpoint e;
    e.ref = ++nextRef;
    e.uniqueId = e.ref;
    e.name = name;
    present.push_back(e);
    return e.ref;
  }
  void unplug(const std::string& name) {
    std::erase_if(present, [&](const MidiEndpoint& e) { return e.name == name; });
  }
  MidiRef refOf(const std::string& name) const {
    for (const auto& e : present)
      if (e.name == name) return e.ref;
    return 0;
  }
  // Control changes from a source: (channel, CC, value) each.
  void cc(EqWatch& w, const std::string& name, std::vector<std::array<int, 3>> messages) {
    std::vector<uint8_t> bytes;
    for (auto [ch, c, v] : messages) {
      bytes.push_back(static_cast<uint8_t>(0xB0 | ch));
      bytes.push_back(static_cast<uint8_t>(c));
      bytes.push_back(static_cast<uint8_t>(v));
    }
    w.handle(refOf(name), bytes);
  }
  // A watcher listening to one source.
  std::shared_ptr<EqWatch> listening(const std::string& name) {
    plug(name);
    auto w = make();
    w->scan();
    return w;
  }

  std::vector<MidiEndpoint> present;
  MidiRef nextRef = 100;
  std::vector<std::string> lines;
  std::vector<int> changes;
};

}  // namespace marovek::test

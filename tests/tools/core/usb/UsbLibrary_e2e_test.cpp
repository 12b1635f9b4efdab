// The built core's library lists down the cable: the phone on the cable (a JACK MIDI peer) shows
// its library screen while the watcher reports a crate of Serato's files open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "shared/Base64.h"
#include "shared/JS.h"
#include "tests/tools/core/library/LibraryTestUtil.h"
#include "tests/tools/core/program/CoreRun.h"
#include "tests/tools/core/usb/FakePhone.h"

namespace marovek {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

// 63 characters: 60 of CJK (three bytes each in UTF-8) and the row's number.
std::string cjkTitle(int n) {
  std::string t;
  const char* cjk[] = {"夜", "明", "音", "楽"};
  for (int i = 0; i < 60; ++i) t += cjk[i % 4];
  char num[8];
  std::snprintf(num, sizeof num, "%03d", n);
  return t + num;
}

// A crate of Serato's files whose tracks "Music/<title>.mp3" are titled by their file's names
// (no database V2).
std::string crateOf(int n) {
  namespace LT = Library::test;
  std::string out = LT::rec("vrsn", LT::u16("1.0/Serato ScratchLive Crate"));
  for (int i = 1; i <= n; ++i)
    out += LT::rec("otrk", LT::textRec("ptrk", "Music/" + cjkTitle(i) + ".mp3"));
  return out;
}

// The library update of a SysEx frame from the cable, or none.
std::optional<JS> libraryUpdate(const Bytes& f) {
  if (f.size() < 6 || f[1] != 0x7D || f[2] != 'K' || f[3] != 'Q' || f[4] != 0x07) return {};
  auto json = Base64::decode(std::string(f.begin() + 5, f.end() - 1));
  return json ? JS::parse(*json) : std::nullopt;
}

class UsbLibrary : public ::testing::Test {
 protected:
  // The core with the crate `name` of `tracks` tracks shown by the watcher, its Wi-Fi children
  // doing nothing; the cable phone adopted.
  void start(const std::string& name, int tracks) {
    ASSERT_TRUE(cable.midi) << "no JACK server";
    const std::string crates = core.dir.path + "/Music/_Serato_/Subcrates/";
    Library::test::writeBytes(crates + name + ".crate", crateOf(tracks));
    std::ofstream(core.dir.path + "/watcher.script") << "report {\"c\":\"" + name + "\"}\n";
    const std::string idle = core.dir.path + "/idle.sh";
    std::ofstream(idle) << "#!/bin/sh\nexec sleep 100000\n";
    ::chmod(idle.c_str(), 0755);
    core.start({}, {{"MAROVEK_LINK", idle},
                    {"MAROVEK_BRIDGE", idle},
                    {"MAROVEK_LIBWATCH", MAROVEK_BINARY_DIR "/bin/fake_watcher"},
                    {"FAKE_WATCHER_SCRIPT", core.dir.path + "/watcher.script"},
                    {"PHONE_PORT", "iPhone"}});
    ASSERT_TRUE(core.waitFor("телефон подключён (порт «iPhone»)", 60s)) << core.output();
  }
  void TearDown() override {
    if (core.pid > 0) {
      ::kill(core.pid, SIGTERM);
      core.wait(10s);
    }
  }
  // The phone shows its library screen (and says so again, as it does every few seconds).
  bool openOnCable() { return cable.play(framed({0x7D, 'K', 'Q', 0x25, 0x01})); }

  // The updates that came down the cable until `done` says the phone has what it waits for.
  template <typename F>
  std::vector<JS> readUntil(std::chrono::seconds limit, F done) {
    std::vector<JS> got;
    const auto end = Clock::now() + limit;
    auto refresh = Clock::now() + 3s;
    while (Clock::now() < end && !done(got)) {
      if (Clock::now() >= refresh) {
        openOnCable();
        refresh = Clock::now() + 3s;
      }
      for (const Bytes& f : cable.take(200ms))
        if (auto u = libraryUpdate(f)) got.push_back(std::move(*u));
    }
    return got;
  }

  FakePhone cable{"iPhone"};
  CoreRun core;
};

// What the phone has of the list `name` after its last header: the header's count and the
// rows, each as "<n> <title>".
struct Shown {
  long cnt = -1;
  std::vector<std::string> rows;
};
Shown shown(const std::vector<JS>& got, const std::string& name) {
  Shown s;
  for (const JS& u : got) {
    const std::string k = jsStr(u["k"]);
    if (k == "crate") {
      s = {};
      if (jsStr(u["name"]) == name) s.cnt = static_cast<long>(jsNum(u["cnt"]));
    } else if (k == "tracks" && s.cnt >= 0 && u["tr"] && u["tr"]->array()) {
      for (const JS& row : *u["tr"]->array()) {
        const JS::Array* r = row.array();
        s.rows.push_back(r && r->size() > 1 ? JS::number(jsNum((*r)[0])) + " " + jsStr((*r)[1])
                                            : row.text());
      }
    }
  }
  return s;
}

// 600 tracks of 63-character CJK titles: 150 such rows make a message longer than the cable takes
// as one. Every row reaches the cable phone, in order, each with its own title.
TEST_F(UsbLibrary, ACrateOfLongTitlesReachesTheCableWholeAndInOrder) {
  constexpr int TRACKS = 600;
  start("Long", TRACKS);
  ASSERT_TRUE(openOnCable());
  std::vector<std::string> expected;
  for (int i = 1; i <= TRACKS; ++i) expected.push_back(std::to_string(i) + " " + cjkTitle(i));
  const auto got = readUntil(90s, [&](const std::vector<JS>& g) {
    return shown(g, "Long").rows.size() >= static_cast<size_t>(TRACKS);
  });
  const Shown s = shown(got, "Long");
  EXPECT_EQ(s.cnt, TRACKS) << core.output();
  EXPECT_EQ(s.rows.size(), expected.size()) << "rows that reached the phone";
  EXPECT_EQ(s.rows, expected);
  EXPECT_EQ(cable.midi->dropped(), 0u) << "the cable's path lost messages";
  EXPECT_EQ(core.output().find("не ушло"), std::string::npos) << core.output();
}

}  // namespace
}  // namespace marovek

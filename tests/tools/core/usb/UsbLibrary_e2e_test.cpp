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

std::vector<std::string> cjkTitles(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(cjkTitle(i));
  return out;
}

// A crate of Serato's files whose tracks "Music/<title>.mp3" are titled by their file's names
// (no database V2).
std::string crateOf(const std::vector<std::string>& titles) {
  namespace LT = Library::test;
  std::string out = LT::rec("vrsn", LT::u16("1.0/Serato ScratchLive Crate"));
  for (const std::string& t : titles)
    out += LT::rec("otrk", LT::textRec("ptrk", "Music/" + t + ".mp3"));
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
  void start(const std::string& name, const std::vector<std::string>& titles) {
    ASSERT_TRUE(cable.midi) << "no JACK server";
    const std::string crates = core.dir.path + "/Music/_Serato_/Subcrates/";
    Library::test::writeBytes(crates + name + ".crate", crateOf(titles));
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
  start("Long", cjkTitles(TRACKS));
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

// A title of `size` letters, led by the row's number.
std::string asciiTitle(int n, size_t size) {
  std::string t = "Track " + std::to_string(n) + " ";
  while (t.size() < size) t += char('a' + t.size() % 26);
  return t;
}

// The JSON text of a "tracks" message of the rows `from`..`to` (from 1) of a crate of `titles`,
// as the core writes the rows of a crate with no database: [n,"<title>","","","",0].
std::string tracksJson(const std::vector<std::string>& titles, int from, int to) {
  JS::Array tr;
  for (int n = from; n <= to; ++n)
    tr.push_back(JS(JS::Array{JS(n), JS(titles[size_t(n) - 1]), JS(""), JS(""), JS(""), JS(0)}));
  return JS(JS::Object{{"k", "tracks"}, {"tr", JS(std::move(tr))}}).text();
}

// The SysEx frame of the phone message carrying `json`.
size_t frameSize(size_t json) { return 2 + 4 + Base64::encodedSize(json); }

// 600 tracks of 176-letter titles. The core sends the rows 150 a message, each too long for the
// cable, which cuts it into parts. The 151st title is just long enough that rows from it on that
// would fit one SysEx without the comma before the last of them fit it no more with that comma:
// that part must end a row earlier. Every row reaches the cable phone with its number and title.
TEST_F(UsbLibrary, APartCutOnTheLimitReachesTheCableWholeAndInOrder) {
  constexpr int TRACKS = 600, FIRST = 151;  // FIRST: the first row of the second message
  std::vector<std::string> titles;
  for (int n = 1; n <= TRACKS; ++n) titles.push_back(asciiTitle(n, 176));
  size_t most = 0;  // the longest JSON text whose frame the cable carries
  while (frameSize(most + 1) <= MidiClient::MAX_MESSAGE) ++most;
  int last = FIRST;  // the rows FIRST..last fit one frame
  while (frameSize(tracksJson(titles, FIRST, last + 1).size()) <= MidiClient::MAX_MESSAGE) ++last;
  const size_t grow = most + 1 - tracksJson(titles, FIRST, last + 1).size();
  titles[FIRST - 1] = asciiTitle(FIRST, 176 + grow);
  // Within what fits without the comma before row last + 1, one byte past it with the comma.
  const std::string over = tracksJson(titles, FIRST, last + 1);
  ASSERT_EQ(over.size(), most + 1);
  ASSERT_GT(frameSize(over.size()), MidiClient::MAX_MESSAGE);
  ASSERT_LE(frameSize(over.size() - 1), MidiClient::MAX_MESSAGE);

  start("Edge", titles);
  ASSERT_TRUE(openOnCable());
  std::vector<std::string> expected;
  for (int n = 1; n <= TRACKS; ++n) expected.push_back(std::to_string(n) + " " + titles[n - 1]);
  const auto got = readUntil(90s, [&](const std::vector<JS>& g) {
    return shown(g, "Edge").rows.size() >= static_cast<size_t>(TRACKS);
  });
  const Shown s = shown(got, "Edge");
  EXPECT_EQ(s.cnt, TRACKS) << core.output();
  EXPECT_EQ(s.rows.size(), expected.size()) << "rows that reached the phone";
  for (size_t i = 0; i < expected.size(); ++i) {
    if (i >= s.rows.size() || s.rows[i] != expected[i]) {
      ADD_FAILURE() << "row " << i + 1
                    << " on the phone: " << (i < s.rows.size() ? s.rows[i] : "none")
                    << "\nexpected: " << expected[i];
      break;
    }
  }
  EXPECT_EQ(cable.midi->dropped(), 0u) << "the cable's path lost messages";
  EXPECT_EQ(core.output().find("кабель: сообщение телефону не ушло"), std::string::npos)
      << core.output();
}

}  // namespace
}  // namespace marovek

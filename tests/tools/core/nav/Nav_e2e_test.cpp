// The built core's library navigator end to end: phones through a fake Link, the fake watcher
// on the watcher channel (started by the core), Serato's master.sqlite in the core's home changed
// by the test, and the Serato simulator as Serato's process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Preferences.h"
#include "platform/Spawn.h"
#include "shared/Base64.h"
#include "shared/JS.h"
#include "tests/peers/fake_serato/FakeSerato.h"
#include "tests/peers/keys_service/KeysProcess.h"
#include "tests/peers/serato_sim/SeratoSim.h"
#include "tests/tools/core/library/LibraryTestUtil.h"
#include "tests/tools/core/library/SeratoTestUtil.h"
#include "tests/tools/core/nav/HeldFile.h"
#include "tests/tools/core/nav/NavRun.h"
#include "tests/tools/core/program/CoreRun.h"
#include "tests/tools/core/usb/FakePhone.h"
#include "tests/tools/core/wifi/FakeChildren.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;

// The keep-alives the watcher got, as the test sees them come. The watcher quits after 15 s
// without one: each must follow the one before within that.
struct KeepAlives {
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds SILENCE{15};

  // Waits up to `limit` for one more, and no longer than SILENCE after the one before.
  bool next(std::chrono::milliseconds limit) {
    const auto start = Clock::now();
    const auto end = at ? std::min(start + limit, *at + SILENCE) : start + limit;
    for (;;) {
      const size_t n = run.count(run.commands(), "ka");
      const auto t = Clock::now();
      if (n > seen) {
        if (at) gap = std::chrono::duration<double>(t - *at).count();
        seen = n;
        at = t;
        return true;
      }
      if (t >= end) {
        gap = std::chrono::duration<double>(t - (at ? *at : start)).count();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  const NavRun& run;
  size_t seen = 0;
  std::optional<Clock::time_point> at;  // when the test saw the last one
  double gap = 0;                       // seconds from the one before to the last (or to now)
};

class NavE2E : public ::testing::Test, public NavRun {
 protected:
  void TearDown() override { stop(); }
};

// No database: the special rows from Serato's preferences, the watcher's life with two phones,
// and reports through the real sockets, bad ones among them.
TEST_F(NavE2E, PhonesOpenTheLibraryAndTheWatcherLives) {
  start(until(1) + libOpen("A", true) + keepsOpen("A") + until(2) + libOpen("B", true) +
            keepsOpen("B") + until(3) + "stop\n" + libOpen("A", false) + keepsOpen("B") +
            until(4) + "stop\n" + libOpen("B", false),
        // Paced: a burst after the 64 KB datagram could overflow the core's receive buffer.
        "wait ka\nreport not json\nempty\njunk 65507\nsleep 200\nreport [1,2]\n"
        "report {\"f\":\"c\",\"fs\":1e308,\"n\":-1e308,\"s\":1e308}\n"
        "report {\"rc\":[1,\"x\"],\"c\":5}\nreport {\"f\":\"t\"}\n");
  go(1);
  const std::string empty =
      R"({"k":"crates","off":0,"list":[["All",0,0,0,0,1,0],["iTunes",0,0,0,0,1,0],)"
      R"(["Stems",0,0,0,0,1,0]]})";
  ASSERT_TRUE(waitUntil([&] { return hasMessage(empty); }, 30s)) << core.output();
  EXPECT_TRUE(waitUntil([&] { return hasMessage(R"({"k":"sel","i":-1})"); }, 10s));
  ASSERT_TRUE(core.waitFor("LIBRARY: смотритель запущен ", 5s)) << core.output();
  // The reports after the bad ones: the focus moves to the crates, then to the tracks.
  // The watcher may miss the first "ka" while it starts: then they come after the next one.
  ASSERT_TRUE(waitUntil([&] { return hasMessage(R"({"k":"focus","f":"t"})"); }, 15s))
      << core.output();
  EXPECT_EQ(count(texts(), R"({"k":"focus","f":"c"})"), 1u);
  EXPECT_TRUE(hasMessage(R"({"k":"focus","f":"c"})"));

  // The keep-alive every 5 s, each within the watcher's 15 s of silence of the one before; the
  // first may take long on a loaded machine while the watcher starts.
  KeepAlives ka{*this};
  ASSERT_TRUE(ka.next(30s)) << core.output();
  ASSERT_TRUE(ka.next(KeepAlives::SILENCE)) << ka.gap << " s without one\n" << core.output();
  // A second phone: its own start of the keep-alive; the first leaves: the keep-alive goes on
  // for the second, and no "quit".
  go(2);
  ASSERT_TRUE(ka.next(5s)) << ka.gap << " s without one";
  go(3);
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(ka.next(KeepAlives::SILENCE)) << ka.gap << " s without one\n" << core.output();
  EXPECT_EQ(count(commands(), "quit"), 0u);
  // The last leaves: "quit", and the watcher ends.
  go(4);
  ASSERT_TRUE(waitUntil([&] { return count(commands(), "quit") == 1; }, 5s)) << core.output();
  EXPECT_TRUE(core.waitFor("LIBRARY: смотритель вышел (0)", 5s)) << core.output();
  EXPECT_EQ(logged("LIBRARY: смотритель запущен "), 1u);
}

TEST_F(NavE2E, SpecialRowsFollowSeratosPreferences) {
  using P = Preferences;
  const std::string plist = core.dir.path + "/Library/Preferences/com.serato.seratodj.plist";
  std::filesystem::create_directories(std::filesystem::path(plist).parent_path());
  std::ofstream(plist) << P::serialize(P::Value{P::Dict{
      {"library_itunes_import", P::Value{int64_t{0}}},
      {"library_streaming_service_enabled", P::Value{int64_t{1}}},
      {"library_streaming_service_selected", P::Value{int64_t{5}}}}});
  start(until(1) + libOpen("A", true), "", {{"MAROVEK_NOWATCH", "1"}});
  go(1);
  const std::string rows =
      R"({"k":"crates","off":0,"list":[["All",0,0,0,0,1,0],["Stems",0,0,0,0,1,0],)"
      R"(["Apple Music",0,0,0,0,1,0]]})";
  ASSERT_TRUE(waitUntil([&] { return hasMessage(rows); }, 30s)) << core.output() << texts().size();
  // No watcher started.
  EXPECT_EQ(logged("LIBRARY: смотритель"), 0u);
}

// Serato's database: the takeover, list changes, selections, a write lock, a replaced file and
// Serato 5 appearing while the core runs.
TEST_F(NavE2E, TheDatabaseDrivesThePhone) {
  const std::string file = masterOf(core.dir.path);
  start(until(1) + libOpen("A", true) + keepsOpen("A"), "");
  go(1);
  // The database appears once the watcher listens. Until the watcher speaks, the keep-alive
  // repeats "db 1" every 5 s.
  ASSERT_TRUE(waitUntil([&] { return count(commands(), "ka") >= 1; }, 30s)) << core.output();
  auto db = std::make_unique<Scratch>(MASTER_203_HOME, file);
  // Serato's writes wait for the core's reads, as Serato's own do.
  ASSERT_TRUE(db->exec("PRAGMA busy_timeout = 5000")) << db->error;
  ASSERT_TRUE(core.waitFor("LIBRARY: открыт список all «All» (контекст 30, list_all) — 40 треков; "
                           "активных списков с треками: 4",
                           30s))
      << core.output();
  ASSERT_TRUE(waitUntil([&] { return count(kinds(), "sort") == 1; }, 5s)) << core.output();
  // After what the phone gets at once on opening (the panel without the database yet):
  const Strings all = kinds();
  const auto prep = std::find(all.begin(), all.end(), "prep");
  EXPECT_EQ(Strings(prep, all.end()),
            (Strings{"prep", "crates", "sel", "sel", "crate", "tracks", "sort"}));
  EXPECT_GE(count(commands(), "db 1"), 1u);
  EXPECT_TRUE(core.waitFor("LIBRARY: читаю базу Serato (master.sqlite, схема 203); запущен Serato "
                           "? — списки по правилам Serato по виду таблиц",
                           1s));

  // Five list changes within 200 ms: one takeover, of the last.
  size_t n = messages().size();
  ASSERT_TRUE(db->exec("DELETE FROM selection_asset WHERE assetlist_id IN (12, 13)")) << db->error;
  for (int ctx : {12, 13, 12, 13, 12}) {
    ASSERT_TRUE(db->exec("UPDATE assetlist_context SET is_active = (id = " + std::to_string(ctx) +
                         " OR id IN (40, 41, 50))"))
        << db->error;
    std::this_thread::sleep_for(40ms);
  }
  ASSERT_TRUE(core.waitFor("LIBRARY: открыт список crate «Deep House» (контекст 12", 5s))
      << core.output();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(logged("LIBRARY: открыт список"), 2u) << core.output();
  EXPECT_EQ(logged("«House»"), 0u);
  auto after = kinds(n);
  EXPECT_EQ(count(after, "tracks"), 1u);
  EXPECT_EQ(count(after, "crate"), 1u);
  EXPECT_TRUE(hasMessage(R"({"k":"focus","f":"c"})"));

  // A selection in the list, then a move to another track: the focus is on the tracks.
  n = messages().size();
  ASSERT_TRUE(db->exec("INSERT INTO selection_asset VALUES (12, 4)")) << db->error;
  ASSERT_TRUE(waitUntil([&] { return kinds(n) == Strings{"cur"}; }, 3s)) << kinds(n).size();
  n = messages().size();
  ASSERT_TRUE(db->exec("UPDATE selection_asset SET asset_id = 1 WHERE assetlist_id = 12"));
  ASSERT_TRUE(waitUntil([&] { return kinds(n).size() >= 2; }, 3s));
  EXPECT_EQ(kinds(n), (Strings{"focus", "cur"}));
  EXPECT_EQ(messages()[n].text(), R"({"k":"focus","f":"t"})");

  // Serato holds a write lock for a while: nothing leaves database mode, nothing is emptied.
  n = messages().size();
  ASSERT_TRUE(db->exec("BEGIN EXCLUSIVE; UPDATE asset SET name = name")) << db->error;
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(db->exec("COMMIT")) << db->error;
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count(commands(), "db 0"), 0u);
  for (const auto& m : kinds(n)) EXPECT_NE(m, "crates");
  for (const auto& m : kinds(n)) EXPECT_NE(m, "tracks");

  // The file replaced (a new inode): opened anew.
  db.reset();
  const std::string next = file + ".next";
  std::filesystem::copy_file(masterOf(MASTER_203_HOME), next);
  std::filesystem::rename(next, file);
  EXPECT_TRUE(core.waitFor("LIBRARY: файл базы Serato сменился — открываю заново", 10s))
      << core.output();
  EXPECT_TRUE(waitUntil([&] { return logged("LIBRARY: читаю базу Serato") == 2; }, 10s));
  ASSERT_TRUE(waitUntil([&] { return logged("LIBRARY: открыт список all «All»") == 2; }, 5s))
      << core.output();

  // Serato 5 starts: its rules, and the lists read again.
  const std::string exe = SeratoSim::install(core.dir.path, "5.1.2");
  ASSERT_FALSE(exe.empty());
  SeratoSim sim;
  ASSERT_TRUE(sim.start(exe, core.dir.path));
  EXPECT_TRUE(core.waitFor("LIBRARY: запущен Serato 5.1.2 — списки по правилам Serato 5", 10s))
      << core.output();
  EXPECT_TRUE(waitUntil(
      [&] { return logged("LIBRARY: открыт список all «All» (контекст 30, list_all)") == 3; }, 5s))
      << core.output();
  sim.quit();
}

// A panel of 2,000 crates without a database (the watcher's mode), each of 20 numbered tracks;
// their names are letters alone, so every collation sorts them as plain text does.
Strings bigPanel(const std::string& home) {
  namespace LT = Library::test;
  std::string crate = LT::rec("vrsn", LT::u16("1.0/Serato ScratchLive Crate"));
  for (int i = 1; i <= 20; ++i)
    crate += LT::rec("otrk", LT::textRec("ptrk", "Music/Track " + std::to_string(i) + ".mp3"));
  const char* syl[] = {"ba", "ko", "ri", "mu", "te", "sa", "lo", "vi", "ne", "du",
                       "pa", "gi", "ro", "fe", "zu", "ma", "ki", "so", "le", "tu"};
  std::set<std::string> names;
  for (uint32_t x = 12345; names.size() < 2000;) {
    std::string n;
    for (int k = 0; k < 4; ++k) {
      x = x * 1103515245u + 12345u;
      n += syl[(x >> 16) % 20];
    }
    n[0] = static_cast<char>(n[0] - 'a' + 'A');
    names.insert(n);
  }
  for (const auto& n : names) LT::writeBytes(home + "/Music/_Serato_/Subcrates/" + n + ".crate", crate);
  return {names.begin(), names.end()};
}

// The while a round's end is watched for a late move: several times a crate load's 300 ms delay
// and its read of 20 tracks.
constexpr auto SETTLE = 1500ms;

// A burst of three watcher reports on that panel: the highlight on crate A with track 11 under
// the cursor, on crate B with track 12, then the track reading 13, and a focus report after
// them. The first one's rows are placed aside; the phone ends on crate B and track 13, round
// after round, and stays there: nothing taken after the burst moves it off.
TEST_F(NavE2E, ABurstOfReportsOnABigPanelEndsOnItsLastOne) {
  const Strings names = bigPanel(core.dir.path);
  // Crate i highlighted on a screen of 20 rows, from 8 above it.
  auto screen = [&](size_t i, int fs, int track) {
    JS::Array rows;
    for (size_t r = 0; r < 20; ++r)
      rows.emplace_back(JS::Array{JS(names[i - 8 + r]), JS(10), JS(100 + 20 * r), JS(0)});
    return JS(JS::Object{{"c", names[i]}, {"t", std::to_string(track)}, {"s", 0},
                         {"rc", JS(std::move(rows))}, {"sy", 260}, {"fs", fs}})
        .text();
  };
  const std::pair<size_t, size_t> rounds[] = {{300, 1700}, {1200, 150}, {900, 1900}};
  std::string script;
  int fs = 0;
  for (size_t r = 0; r < std::size(rounds); ++r) {
    script += "wait round" + std::to_string(r) + "\n";
    script += "report " + screen(rounds[r].first, ++fs, 11) + "\n";
    script += "report " + screen(rounds[r].second, ++fs, 12) + "\n";
    script += "report {\"t\":\"13\"}\n";
    // Taken once the burst is: reports are taken in the order they came.
    script += std::string("report {\"f\":\"") + (r % 2 ? "t" : "c") + "\"}\n";
  }
  start(until(1) + libOpen("A", true) + keepsOpen("A"), script);
  go(1);
  // The phone's panel: the special rows, then the crates in their order.
  Strings panel;
  ASSERT_TRUE(waitUntil(
      [&] {
        panel.clear();
        for (const auto& m : messages())
          if (jsStr(m["k"]) == "crates" && m["list"] && m["list"]->array())
            for (const auto& row : *m["list"]->array()) panel.push_back(jsStr((*row.array())[0]));
        return panel.size() >= names.size() + 3;
      },
      30s))
      << core.output();
  panel.resize(names.size() + 3);
  ASSERT_TRUE(std::equal(names.begin(), names.end(), panel.begin() + 3));
  // The watcher reads the rounds' gates once it hears the core.
  ASSERT_TRUE(waitUntil([&] { return count(commands(), "ka") >= 1; }, 30s)) << core.output();
  for (size_t r = 0; r < std::size(rounds); ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    const size_t from = messages().size();
    tellWatcher("round" + std::to_string(r));
    // Crate B is loaded and sent with the cursor the watcher read last, and the burst is all
    // taken (the focus report after it has moved the focus).
    const std::string b = names[rounds[r].second];
    const std::string focus = std::string(R"({"k":"focus","f":")") + (r % 2 ? "t" : "c") + "\"}";
    auto seen = [&](const std::vector<JS>& got) {
      bool list = false, cur = false, focused = false;
      for (size_t i = from; i < got.size(); ++i) {
        const std::string k = jsStr(got[i]["k"]);
        if (k == "crate" && jsStr(got[i]["name"]) == b) list = true;
        cur = cur || (list && k == "cur");
        focused = focused || got[i].text() == focus;
      }
      return list && cur && focused;
    };
    ASSERT_TRUE(waitUntil([&] { return seen(messages()); }, 20s)) << core.output();
    // Then a while for anything late (an older placement, a crate load due 300 ms after a
    // selection, a track reading) to move the phone off crate B, which a fault would.
    std::this_thread::sleep_for(SETTLE);
    const std::vector<JS> got = messages();
    const int bAt = static_cast<int>(rounds[r].second) + 3;
    // Crate A's list may come first, when its selection stood the 300 ms of a load.
    std::optional<double> sel;
    Strings lists, curs;  // the lists sent, and the cursors sent after the last one
    for (size_t i = from; i < got.size(); ++i) {
      const std::string k = jsStr(got[i]["k"]);
      if (k == "sel") sel = jsNumOpt(got[i]["i"]);
      if (k == "crate") {
        lists.push_back(jsStr(got[i]["name"]));
        if (lists.back() == b) {
          EXPECT_EQ(jsNumOpt(got[i]["i"]), bAt);
        }
        curs.clear();
      }
      if (k == "cur" && !lists.empty()) curs.push_back(JS::number(jsNum(got[i]["n"])));
    }
    ASSERT_FALSE(lists.empty());
    EXPECT_EQ(lists.back(), b) << core.output();
    EXPECT_EQ(sel, bAt);
    EXPECT_FALSE(curs.empty());
    for (const auto& n : curs) EXPECT_EQ(n, "13") << core.output();
  }
}

// ---- a big crate of Serato's files, the library closed and opened again while it is read ----

constexpr int BIG_TRACKS = 100000;

std::string bigTitle(int n) {
  char t[32];
  std::snprintf(t, sizeof t, "Track %06d", n);
  return t;
}

// A crate file of tracks "Music/Track 000001.mp3" … up to `n`; without a database V2 each is
// titled by its file's name.
std::string crateFileOf(int n) {
  namespace LT = Library::test;
  std::string out = LT::rec("vrsn", LT::u16("1.0/Serato ScratchLive Crate"));
  for (int i = 1; i <= n; ++i)
    out += LT::rec("otrk", LT::textRec("ptrk", "Music/" + bigTitle(i) + ".mp3"));
  return out;
}

// The library messages the phone has been sent, read from the fake Link's record as it grows;
// the rows of a list are checked as they are read, not kept.
struct PhoneView {
  struct Msg {
    std::string k, name;
    std::optional<double> cnt, i, off;
    std::vector<int> rows;  // "tracks": the numbers of its rows whose title is their track's
    Strings names;          // "crates": the rows' names
    size_t wrong = 0;       // "tracks": rows of another title
  };
  std::string path;
  std::ifstream in;
  std::string partial;
  std::vector<Msg> msgs;

  explicit PhoneView(std::string p) : path(std::move(p)) {}
  const std::vector<Msg>& read() {
    if (!in.is_open()) in.open(path, std::ios::binary);
    if (!in.is_open()) return msgs;
    in.clear();
    std::string chunk(1 << 20, '\0');
    for (;;) {
      in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      const auto got = in.gcount();
      if (got <= 0) break;
      partial.append(chunk.data(), static_cast<size_t>(got));
    }
    in.clear();
    size_t from = 0;
    for (size_t nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n', from)) {
      take(std::string_view(partial).substr(from, nl - from));
      from = nl + 1;
    }
    partial.erase(0, from);
    return msgs;
  }
  void take(std::string_view line) {
    if (auto m = libraryMessage(line)) add(*m);
  }
  void add(const JS& js) {
    const JS* m = &js;
    Msg out{jsStr((*m)["k"]), jsStr((*m)["name"]), jsNumOpt((*m)["cnt"]), jsNumOpt((*m)["i"]),
            jsNumOpt((*m)["off"]), {}, {}, 0};
    if (const JS* list = (*m)["list"]; list && list->array())
      for (const auto& row : *list->array())
        out.names.push_back(row.array() && !row.array()->empty() ? jsStr((*row.array())[0]) : "");
    if (const JS* tr = (*m)["tr"]; tr && tr->array())
      for (const auto& row : *tr->array()) {
        const JS::Array* r = row.array();
        const int n = r && !r->empty() ? static_cast<int>(jsNum((*r)[0])) : 0;
        if (r && r->size() > 1 && jsStr((*r)[1]) == bigTitle(n))
          out.rows.push_back(n);
        else
          ++out.wrong;
      }
    msgs.push_back(std::move(out));
  }
  size_t count(const std::string& k, std::optional<double> off = std::nullopt) {
    size_t n = 0;
    for (const auto& m : read()) n += m.k == k && (!off || m.off == off);
    return n;
  }
};

// What the phone has of crate `name` from message `from` on: its headers' counts and, after the
// last header, every track number 1…cnt once, rightly titled.
struct ListSeen {
  std::vector<double> counts;
  bool whole = false;
  std::string why;
};
ListSeen listSeen(const std::vector<PhoneView::Msg>& msgs, size_t from, const std::string& name) {
  ListSeen out;
  size_t head = msgs.size();
  for (size_t i = from; i < msgs.size(); ++i)
    if (msgs[i].k == "crate") {
      if (msgs[i].name == name) out.counts.push_back(msgs[i].cnt.value_or(-1));
      head = msgs[i].name == name ? i : msgs.size();
    }
  if (head == msgs.size()) {
    out.why = "no list of " + name;
    return out;
  }
  const int cnt = static_cast<int>(msgs[head].cnt.value_or(-1));
  std::vector<char> seen(static_cast<size_t>(std::max(cnt, 0)) + 1, 0);
  size_t rows = 0, wrong = 0, twice = 0;
  for (size_t i = head + 1; i < msgs.size(); ++i) {
    if (msgs[i].k != "tracks") continue;
    wrong += msgs[i].wrong;
    for (int n : msgs[i].rows) {
      if (n < 1 || n > cnt) {
        ++wrong;
        continue;
      }
      twice += seen[static_cast<size_t>(n)];
      seen[static_cast<size_t>(n)] = 1;
      ++rows;
    }
  }
  out.whole = cnt > 0 && rows == static_cast<size_t>(cnt) && wrong == 0 && twice == 0;
  out.why = "cnt " + std::to_string(cnt) + ", rows " + std::to_string(rows) + ", wrong " +
            std::to_string(wrong) + ", twice " + std::to_string(twice);
  return out;
}

// Where the read of "Big" is when the phone closes its library (or its connection ends).
enum class ReadAt { Before, During, DuringReopen, After };
struct Reopening {
  const char* name;
  ReadAt at;
  bool lost;  // the phone's connection ends and comes back, rather than the library
};
class NavReopenE2E : public ::testing::TestWithParam<Reopening> {};
void PrintTo(const Reopening& r, std::ostream* os) { *os << r.name; }

// Watcher mode, a crate "Big" of 100,000 tracks in Serato's files, which the watcher reports as
// shown each time it starts. The phone opens the library, closes it at a point of the crate's
// read (held by the test: the crate file is a pipe that the test fills) and opens it again
// 0.5 s later; or its connection ends during the read and it comes back. Each time the phone is
// sent the crate whole, and never empty.
TEST_P(NavReopenE2E, TheCrateIsWholeWhenOpenedAgain) {
  using At = ReadAt;
  const Reopening& c = GetParam();
  const std::string bytes = crateFileOf(BIG_TRACKS);
  const std::string other = crateFileOf(20);
  const std::string onePhone =
      "send {\"state\":{\"devices\":[{\"id\":\"A\",\"trusted\":true,\"conn\":true,\"online\":true}],"
      "\"addresses\":[\"127.0.0.1\"],\"connected\":true}}\n";
  const std::string phoneAway =
      "send {\"gone\":\"A\"}\n"
      "send {\"state\":{\"devices\":[{\"id\":\"A\",\"trusted\":true,\"conn\":false,\"online\":false}],"
      "\"addresses\":[\"127.0.0.1\"],\"connected\":true}}\n";
  const std::string phoneBack = onePhone + "send {\"phone\":1,\"from\":\"A\"}\n";
  const std::string showsBig = "report {\"c\":\"Big\"}\n";
  NavRun r;
  const std::string crates = r.core.dir.path + "/Music/_Serato_/Subcrates/";
  std::filesystem::create_directories(crates);
  // The crate as a file, replacing the pipe of a held read for the reads after it.
  auto settle = [&](const std::string& name, const std::string& b) {
    Library::test::writeBytes(crates + name + ".tmp", b);
    std::filesystem::rename(crates + name + ".tmp", crates + name + ".crate");
  };
  if (c.at == At::Before || c.at == At::After) settle("Big", bytes);
  if (c.at != At::Before) settle("Other", other);
  // The phone reads every list message as it comes.
  r.start(onePhone + "on bulk send {\"took\":$v,\"from\":\"A\"}\n" + r.until(1) +
              libOpen("A", true) + keepsOpen("A") + r.until(2) + "stop\n" +
              (c.lost ? phoneAway : libOpen("A", false)) + r.until(3) + "sleep 500\n" +
              (c.lost ? phoneBack : "") + libOpen("A", true) + keepsOpen("A"),
          c.at == At::Before ? "report {\"c\":\"Other\"}\nwait big\n" + showsBig : showsBig);
  std::optional<HeldFile> held;
  if (c.at == At::Before)
    held.emplace(crates + "Other.crate", other, r.core.pid, 120s);
  else if (c.at != At::After)
    held.emplace(crates + "Big.crate", bytes, r.core.pid, 120s);
  PhoneView phone(r.kids.dir + "/link.1.rec");
  r.go(1);
  ASSERT_TRUE(waitUntil([&] { return phone.count("crates") >= 1; }, 30s)) << r.core.output();

  if (c.at == At::Before) {
    // Another crate's read holds the reads; then the watcher shows "Big", whose read waits.
    ASSERT_TRUE(waitUntil([&] { return held->held(); }, 30s)) << r.core.output();
    tellWatcher("big");
    int bigAt = -1;
    for (const auto& m : phone.read())
      if (m.k == "crates" && m.off == 0 && bigAt < 0)
        for (size_t i = 0; i < m.names.size(); ++i)
          if (m.names[i] == "Big") bigAt = static_cast<int>(i);
    ASSERT_GE(bigAt, 0);
    ASSERT_TRUE(waitUntil(
        [&] {
          for (const auto& m : phone.read())
            if (m.k == "sel" && m.i == bigAt) return true;
          return false;
        },
        30s))
        << r.core.output();
    // The watcher started again shows "Big" alone.
    std::ofstream(r.core.dir.path + "/watcher.script") << showsBig;
  }
  if (c.at == At::During || c.at == At::DuringReopen) {
    ASSERT_TRUE(waitUntil([&] { return held->held(); }, 30s)) << r.core.output();
  }
  if (c.at == At::After) {
    ASSERT_TRUE(waitUntil([&] { return listSeen(phone.read(), 0, "Big").whole; }, 120s))
        << listSeen(phone.read(), 0, "Big").why << r.core.output();
  }

  // Closed: the watcher is told to quit once the core has taken it.
  r.go(2);
  ASSERT_TRUE(waitUntil([&] { return r.count(r.commands(), "quit") == 1; }, 30s))
      << r.core.output();
  if (c.at == At::During) {
    // The read ends while the library is closed.
    settle("Big", bytes);
    held->release();
    ASSERT_TRUE(waitUntil([&] { return !held->held(); }, 60s)) << r.core.output();
  }
  const size_t mark = phone.read().size();
  r.go(3);
  if (c.at == At::Before || c.at == At::DuringReopen) {
    // The read still waits when the library is open again.
    ASSERT_TRUE(waitUntil([&] { return phone.count("crates", 0) >= 2; }, 30s))
        << r.core.output();
    EXPECT_TRUE(held->held());
    settle(c.at == At::Before ? "Other" : "Big", c.at == At::Before ? other : bytes);
    held->release();
  }
  // The first list of "Big" sent after the reopening, whole; an empty one would come at once.
  ListSeen got;
  EXPECT_TRUE(waitUntil(
      [&] {
        got = listSeen(phone.read(), mark, "Big");
        return got.whole || (!got.counts.empty() && got.counts.front() != BIG_TRACKS);
      },
      120s))
      << got.why << r.core.output();
  EXPECT_TRUE(got.whole) << got.why;
  EXPECT_EQ(got.counts, std::vector<double>{BIG_TRACKS}) << got.why;
  // Never an empty "Big", before the closing either.
  for (double n : listSeen(phone.read(), 0, "Big").counts) EXPECT_EQ(n, BIG_TRACKS);
  held.reset();
  r.stop();
  ASSERT_TRUE(watcherGone());
}

INSTANTIATE_TEST_SUITE_P(
    Points, NavReopenE2E,
    ::testing::Values(
        // The read waits behind another crate's.
        Reopening{"ClosedBeforeTheReadStarts", ReadAt::Before, false},
        Reopening{"ClosedDuringTheReadEndedBeforeTheReopening", ReadAt::During, false},
        Reopening{"ClosedDuringTheReadGoingOnPastTheReopening", ReadAt::DuringReopen, false},
        Reopening{"ClosedAfterTheCrateWasSent", ReadAt::After, false},
        Reopening{"ConnectionLostDuringTheReadAndBack", ReadAt::During, true}),
    [](const ::testing::TestParamInfo<Reopening>& info) { return std::string(info.param.name); });

// The library update a cable frame (F0, the phone message, F7) carries, if any.
std::optional<JS> cableMessage(const Bytes& f) {
  if (f.size() < 6 || f[1] != 0x7D || f[2] != 'K' || f[3] != 'Q' || f[4] != 0x07)
    return std::nullopt;
  auto json = Base64::decode(std::string(f.begin() + 5, f.end() - 1));
  return json ? JS::parse(*json) : std::nullopt;
}

// Watcher mode, "Big" of 100,000 tracks shown, and a phone on the cable (a JACK MIDI peer named
// "iPhone") that says its library is shown every 3 s. Unplugged while the list goes down the
// cable and plugged back 3 s later, it asks again and gets the list whole: header and every row.
TEST(NavCableE2E, ThePhoneUnpluggedDuringAListGetsItWholeWhenBack) {
  NavRun r;
  const std::string crates = r.core.dir.path + "/Music/_Serato_/Subcrates/";
  std::filesystem::create_directories(crates);
  Library::test::writeBytes(crates + "Big.crate", crateFileOf(BIG_TRACKS));
  auto cable = std::make_unique<FakePhone>("iPhone");
  ASSERT_TRUE(cable->midi) << "no JACK server";
  r.start("", "report {\"c\":\"Big\"}\n", {{"PHONE_PORT", "iPhone"}});
  ASSERT_TRUE(r.core.waitFor("телефон подключён (порт «iPhone»)", 60s)) << r.core.output();
  const Bytes open = framed({0x7D, 'K', 'Q', 0x25, 0x01});
  PhoneView phone("");
  auto rowsSince = [&](size_t from) {
    size_t n = 0;
    for (size_t i = from; i < phone.msgs.size(); ++i) n += phone.msgs[i].rows.size();
    return n;
  };
  // Reads the cable until `done` (or `limit`), saying every 3 s that the library is shown.
  auto readCable = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto refresh = std::chrono::steady_clock::now();
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (std::chrono::steady_clock::now() >= refresh) {
        cable->play(open);
        refresh = std::chrono::steady_clock::now() + 3s;
      }
      for (const Bytes& f : cable->take(100ms))
        if (auto m = cableMessage(f)) phone.add(*m);
    }
    return true;
  };
  size_t head = 0;
  auto headerAt = [&] {
    for (size_t i = 0; i < phone.msgs.size(); ++i)
      if (phone.msgs[i].k == "crate" && phone.msgs[i].name == "Big") {
        head = i;
        return true;
      }
    return false;
  };
  ASSERT_TRUE(readCable([&] { return headerAt() && rowsSince(head) >= 5400; }, 120s))
      << rowsSince(head) << " rows\n"
      << r.core.output();
  // Unplugged in the middle of the list, and back 3 s later.
  cable.reset();
  ASSERT_TRUE(r.core.waitFor("телефон отключился", 10s)) << r.core.output();
  std::this_thread::sleep_for(3s);
  cable = std::make_unique<FakePhone>("iPhone");
  ASSERT_TRUE(cable->midi);
  ASSERT_TRUE(waitUntil([&] { return r.logged("телефон подключён (порт «iPhone»)") == 2; }, 30s))
      << r.core.output();
  const size_t mark = phone.msgs.size();
  auto aHeader = [&] {
    for (size_t i = mark; i < phone.msgs.size(); ++i)
      if (phone.msgs[i].k == "crate") return true;
    return false;
  };
  // Asking again, it has the list's header at once (the phone asks every 3 s) ...
  ASSERT_TRUE(readCable(aHeader, 30s)) << r.core.output();
  // ... and then every row.
  ListSeen got;
  EXPECT_TRUE(readCable(
      [&] {
        got = listSeen(phone.msgs, mark, "Big");
        return got.whole;
      },
      240s))
      << got.why << r.core.output();
  ASSERT_FALSE(got.counts.empty());
  for (double n : got.counts) EXPECT_EQ(n, BIG_TRACKS);
  r.stop();
  cable.reset();
  ASSERT_TRUE(watcherGone());
}

// ---- crates in watcher mode: the crate the watcher shows is the one the phone gets ----

// The titles of a crate's tracks: "<name> 1" … without a database V2 each is titled by its file.
Strings titlesOf(const std::string& name, int n) {
  Strings out;
  for (int i = 1; i <= n; ++i) out.push_back(name + " " + std::to_string(i));
  return out;
}
std::string crateOf(const Strings& titles) {
  namespace LT = Library::test;
  std::string out = LT::rec("vrsn", LT::u16("1.0/Serato ScratchLive Crate"));
  for (const auto& t : titles) out += LT::rec("otrk", LT::textRec("ptrk", "Music/" + t + ".mp3"));
  return out;
}

// The last list header the phone got, and the titles of the rows after it.
struct Shown {
  std::string name;
  double cnt = -1;
  Strings titles;
};
Shown lastShown(const NavRun& r) {
  Shown out;
  for (const auto& m : r.messages()) {
    const std::string k = jsStr(m["k"]);
    if (k == "crate") {
      out = Shown{jsStr(m["name"]), jsNumOpt(m["cnt"]).value_or(-1), {}};
    } else if (k == "tracks" && m["tr"] && m["tr"]->array()) {
      for (const auto& row : *m["tr"]->array())
        out.titles.push_back(row.array() && row.array()->size() > 1 ? jsStr((*row.array())[1])
                                                                    : "");
    }
  }
  return out;
}

// Serato's crate files, the watcher showing one crate after another (each once the phone has
// the one before): each opens itself on the phone, under its own header with its own rows.
// A crate named like another but for punctuation, crates named with symbols alone, a parent
// crate with no file of its own (empty, as Serato shows it without "include sub-crates"), a
// crate file that ends 30 bytes early inside its fifth path (its 4 whole rows), and a crate
// whose file is deleted while the panel lists it (shown empty).
TEST(NavCratesE2E, TheCrateTheWatcherShowsIsTheOneThePhoneGets) {
  NavRun r;
  const std::string dir = r.core.dir.path + "/Music/_Serato_/Subcrates/";
  std::filesystem::create_directories(dir);
  struct Step {
    std::string shown;  // what the watcher reports, the name of a crate
    std::string file;   // its file's id, "" for none
    Strings rows;       // the rows the phone must get
  };
  const std::string fire = "\xf0\x9f\x94\xa5", stars = "\xe2\x98\x85\xe2\x98\x85\xe2\x98\x85";
  Strings extended;
  for (int i = 1; i <= 5; ++i)
    extended.push_back("Artist - Track 0" + std::to_string(i) + " (Extended Mix)");
  const std::vector<Step> steps{
      {"Hip-Hop", "Hip-Hop", titlesOf("Hyphen", 3)},
      {"Hip Hop", "Hip Hop", titlesOf("Space", 2)},
      {fire, fire, titlesOf("Fire", 1)},
      {stars, stars, titlesOf("Stars", 4)},
      {"Friday", "Gigs%%Friday", titlesOf("Friday", 2)},
      {"Gigs", "", {}},
      {"Cut", "Cut", Strings(extended.begin(), extended.begin() + 4)},
      {"Keep", "Keep", titlesOf("Keep", 2)},
      {"Gone", "Gone", {}},
  };
  for (const auto& s : steps)
    if (!s.file.empty())
      Library::test::writeBytes(dir + s.file + ".crate",
                                crateOf(s.file == "Cut"    ? extended
                                        : s.file == "Gone" ? titlesOf("Gone", 2)
                                                           : s.rows));
  const std::string cut = crateOf(extended);
  Library::test::writeBytes(dir + "Cut.crate", cut.substr(0, cut.size() - 30));
  std::string script;
  for (size_t i = 0; i < steps.size(); ++i)
    script += "report " + JS(JS::Object{{"c", steps[i].shown}}).text() + "\nwait step" +
              std::to_string(i + 1) + "\n";
  r.start(libOpen("A", true) + keepsOpen("A"), script);
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    Shown got;
    EXPECT_TRUE(waitUntil(
        [&] {
          got = lastShown(r);
          return got.name == s.shown && got.cnt == double(s.rows.size()) && got.titles == s.rows;
        },
        20s))
        << "shown " << s.shown << ": the phone has " << got.name << " (" << got.cnt << "), "
        << got.titles.size() << " rows" << r.core.output();
    // Deleted while the panel lists it, just before the watcher shows it.
    if (i + 1 < steps.size() && steps[i + 1].file == "Gone")
      std::filesystem::remove(dir + "Gone.crate");
    tellWatcher("step" + std::to_string(i + 1));
  }
  EXPECT_EQ(r.logged("LIBRARY: крейт Cut: файл обрывается посреди записи — она пропущена"), 1u)
      << r.core.output();
  EXPECT_EQ(r.logged("крейт не узнан"), 0u) << r.core.output();
  r.stop();
  ASSERT_TRUE(watcherGone());
}

// ---- going to a track on the real Bridge and the Serato simulator ----

// A phone's request to bring Serato's cursor onto track number n of the open crate.
std::string gotoTrack(const std::string& from, int n) {
  const std::string m =
      std::string("\x7DKQ\x26", 4) + static_cast<char>(n >> 7 & 0x7F) + static_cast<char>(n & 0x7F);
  return "send " + JS(JS::Object{{"cmd", Base64::encode(m)}, {"from", from}}).text() + "\n";
}

// The crate "Big" of 1200 numbered tracks, shown by the simulator, which writes its crate files
// into the core's Serato folder (no database: the watcher's mode), reads the real Bridge's MIDI
// and keeps the report a screen watcher would read for the fake watcher to follow.
struct JobsRun : NavRun {
  static constexpr int TRACKS = 1200;

  JobsRun() {
    JS::Array tracks;
    for (int i = 1; i <= TRACKS; ++i) {
      char title[32];
      std::snprintf(title, sizeof title, "Track %04d", i);
      tracks.emplace_back(JS::Object{{"title", title}, {"n", i}});
    }
    std::ofstream(simHome.path + "/lists.json")
        << JS(JS::Object{{"crates", JS::Array{JS(JS::Object{{"name", "Big"}})}},
                         {"tracks", JS(std::move(tracks))}})
               .text();
  }
  ~JobsRun() {
    sim.quit();
    stop();
    // The watcher outlives the core by its 15 s of silence: a run after this one needs its port.
    tellWatcher("quit");
  }

  // The core with the real Bridge, then the simulator on its MIDI with `simWords` in force;
  // the phone opens the library, the core learns the open crate and the cursor on track 11.
  // `acting`: the watcher reads the simulator's rows and clicks and scrolls its window.
  // `watchLag`: the watcher reports what the screen shows that many ms late; `watcher`: more
  // lines of its script.
  void startAll(const std::string& link, const Strings& simWords, bool acting = false,
                int watchLag = 0, const std::string& watcher = "") {
    const std::string screen = simHome.path + "/screen.json";
    const std::string layout = simHome.path + "/layout.json";
    start(until(1) + libOpen("A", true) + keepsOpen("A") + link,
          watcher + "follow " + screen + " " + std::to_string(watchLag) + "\n" +
              (acting ? "layout " + layout + "\n" : ""),
          {{"MAROVEK_BRIDGE", MAROVEK_BINARY_DIR "/bin/MAROVEK Bridge"},
           {"MAROVEK_REMOTE_SECRET", FakeSerato::TEST_KEY_HEX}});
    ASSERT_TRUE(sim.start(SeratoSim::install(simHome.path, seratoVersion), simHome.path));
    sim.send("lists " + simHome.path + "/lists.json");
    sim.send("files " + core.dir.path);
    sim.send("screen " + screen);
    if (acting) sim.send("layout " + layout);
    for (const auto& w : simWords) sim.send(w);
    sim.send("midi");
    // The Bridge and the simulator each open a JACK client, register ports and connect: a
    // dozen requests, which a loaded machine's server can leave waiting for many seconds.
    ASSERT_TRUE(sim.waitFor("midiConnected", 60s)) << simErrors() << core.output();
    go(1);
    ASSERT_TRUE(waitUntil(
        [&] {
          for (const auto& m : messages())
            if (jsStr(m["k"]) == "crate" && jsStr(m["name"]) == "Big") return true;
          return false;
        },
        30s))
        << core.output();
    // Tracks are matched once the crate is read: a row change after that tells the cursor.
    sim.send("cursor t 10");
    ASSERT_TRUE(waitUntil([&] { return curAt(11); }, 10s)) << core.output();
    sim.pump();
    mark = sim.events.size();
  }

  // The browse knob's messages the simulator has read since the mark, whether each came less
  // than 40 ms after the one before (so moved the accelerated rows), the rows each moved, and
  // their arrival gaps.
  struct Turns {
    Strings msgs;
    std::vector<bool> fast;
    std::vector<int> rows;
    std::vector<double> gaps;  // ms since the message before
    std::string pace;
  };
  Turns knob() {
    sim.pump();
    Turns out;
    double last = -1e18;
    for (size_t i = 0; i < sim.events.size(); ++i) {
      const JS& e = sim.events[i];
      const JS* b = e["bytes"];
      if (jsStr(e["event"]) == "knob" && i >= mark)
        out.rows.push_back(static_cast<int>(jsNum(e["rows"])));
      if (jsStr(e["event"]) != "midi" || !b || !b->text().starts_with("[188,26,")) continue;
      const double at = jsNumOpt(e["at"]).value_or(0);
      if (i >= mark) {
        out.msgs.push_back(b->text());
        out.fast.push_back(at - last < 40);
        out.gaps.push_back(at - last);
        out.pace += b->text() + " +" + JS::number(std::min(at - last, 1e6)) + " ms\n";
      }
      last = at;
    }
    sim.pump();
    mark = sim.events.size();
    return out;
  }
  // A run whose knob messages did not keep the pace asked for (`paced` false), unless it is the
  // last one allowed: says so, to be made again.
  static bool offPace(bool paced, const Turns& t, int attempt, bool last) {
    if (paced || last) return false;
    std::cerr << "run " << attempt << " off pace, made again:\n" << t.pace;
    return true;
  }
  // The phone has been told that a move by the knob ended where the panel's cursor now is.
  bool selConfirmed() const {
    for (const auto& m : messages())
      if (jsStr(m["k"]) == "sel" && jsNumOpt(m["c"]).value_or(0) == 1) return true;
    return false;
  }
  // The phone has been told the cursor is on track n.
  bool curAt(int n) const {
    for (const auto& m : messages())
      if (jsStr(m["k"]) == "cur" && jsNumOpt(m["n"]).value_or(-1) == n) return true;
    return false;
  }
  // The simulator's error events so far, one a line: why a word of it did nothing.
  std::string simErrors() {
    sim.pump();
    std::string out;
    for (const auto& e : sim.events)
      if (jsStr(e["event"]) == "error") out += e.text() + "\n";
    return out;
  }
  // Where the simulator writes Serato's database: the core's home.
  std::string dbWord(int schema) const {
    return "db " + std::to_string(schema) + " " + masterOf(core.dir.path);
  }
  int simState(const char* key) {
    sim.send("state");
    auto s = sim.waitFor("state");
    return s ? static_cast<int>(jsNumOpt((*s)[key]).value_or(-99)) : -99;
  }

  TempDir simHome;
  SeratoSim sim;
  size_t mark = 0;
  std::string seratoVersion = "3.2.1";  // 5 or later: the core reads schema 203's list codes
};

// The knob's messages for a move of `rows` (negative: up), 63 rows each at most, as the
// simulator reads them.
Strings cut(int rows) {
  Strings out;
  for (int left = std::abs(rows); left > 0; left -= 63) {
    const int c = std::min(left, 63);
    out.push_back("[188,26," + std::to_string(rows > 0 ? c : 128 - c) + "]");
  }
  return out;
}

// The exact message lists need the pace the core asked for (80 ms between plain messages, 15 ms
// in a burst): a run in which the loaded machine held a message across the knob's 40 ms window
// says nothing about the navigator, and is made again on a fresh core (five runs at most).
// 130 rows go by three plain messages; 1000 rows by one burst planned on the core's first guess
// of Serato's acceleration (4: (1000 − 63) / 252 + 1 = 4 messages), then plain messages for
// what is left after the rows the simulator moved for the burst. So with a watcher that reports
// each move at once (and, as the real one may, reads a number that stayed half a second again
// and wrongly), and with one that trails the screen by a second.
TEST(NavJobsE2E, TheKnobLandsOnTheTrackExactlyAndInBursts) {
  const struct {
    int lag;
    std::string script;
  } watchers[] = {{0, "misread 450\n"}, {1000, ""}};
  for (const auto& w : watchers) {
    SCOPED_TRACE(w.lag);
    for (int attempt = 1;; ++attempt) {
      const bool last = attempt == 5;
      JobsRun r;
      ASSERT_NO_FATAL_FAILURE(
          r.startAll(r.until(2) + gotoTrack("A", 141) + r.until(3) + gotoTrack("A", 1141), {},
                     false, w.lag, w.script));
      const int start = r.simState("t");
      ASSERT_EQ(start, 10);
      const std::string plain = "LIBRARY: трек #141 — ручкой\n",
                        jumped = "LIBRARY: трек #1141 — ручкой\n";
      r.go(2);
      bool landed = waitUntil(
          [&] { return r.logged(plain) == 1 && r.hasMessage(R"({"k":"cur","n":141,"c":1})"); },
          20s);
      auto turns = r.knob();
      if (JobsRun::offPace(turns.fast == std::vector<bool>(3, false), turns, attempt, last))
        continue;
      ASSERT_TRUE(landed) << turns.pace << r.core.output();
      EXPECT_EQ(turns.msgs, cut(130)) << turns.pace << r.core.output();
      EXPECT_EQ(r.simState("t"), 140);

      r.go(3);
      // Until the job has ended, landed or not.
      waitUntil([&] { return r.logged("LIBRARY: трек #1141 — ") >= 1; }, 30s);
      landed = r.logged(jumped) == 1 &&
               waitUntil([&] { return r.hasMessage(R"({"k":"cur","n":1141,"c":1})"); }, 5s);
      turns = r.knob();
      // The burst at its pace, and no later message held near the 40 ms window.
      const std::vector<bool> burst{false, true, true, true};
      const bool paced = turns.fast.size() > burst.size() &&
                         std::equal(burst.begin(), burst.end(), turns.fast.begin()) &&
                         std::none_of(turns.gaps.begin() + 4, turns.gaps.end(),
                                      [](double g) { return g >= 30 && g < 60; });
      if (JobsRun::offPace(paced, turns, attempt, last)) continue;
      ASSERT_TRUE(landed) << turns.pace << r.core.output();
      ASSERT_GE(turns.rows.size(), 4u) << turns.pace;
      const int bursted = turns.rows[0] + turns.rows[1] + turns.rows[2] + turns.rows[3];
      Strings want(4, "[188,26,63]");
      for (const auto& m : cut(1000 - bursted)) want.push_back(m);
      EXPECT_EQ(turns.msgs, want) << turns.pace << r.core.output();
      EXPECT_EQ(r.simState("t"), 1140);
      EXPECT_EQ(r.logged("поправок"), 0u) << r.core.output();
      break;
    }
  }
}

// A main controller took the knob (CC 26 ignored) and Serato drops presses closer than 70 ms:
// the knob is given up after two unmoved tries, and the chase by steps slows its pace, keeping
// the slower gap, until its batches land.
TEST(NavJobsE2E, ADeadKnobAndDroppedStepsLeaveItToASlowerChase) {
  JobsRun r;
  ASSERT_NO_FATAL_FAILURE(
      r.startAll(r.until(2) + gotoTrack("A", 71) + r.until(3) + gotoTrack("A", 131),
                 {"ignore knob 1", "step-drop 70"}));
  r.go(2);
  ASSERT_TRUE(r.core.waitFor("LIBRARY: доезд (трек #71) — на месте", 60s)) << r.core.output();
  EXPECT_EQ(
      r.logged("LIBRARY: ручка браузера не сдвинула курсор — попробую ещё раз в следующий раз"),
      1u);
  EXPECT_EQ(r.logged("LIBRARY: трек #71 — на экране не нашёл"), 1u) << r.core.output();
  EXPECT_EQ(r.logged("LIBRARY: доезд (трек #71) ▼40 (осталось +60)"), 1u) << r.core.output();
  // The pace is slowed after the first batch, and the gap kept in library-step.json.
  static const std::regex slower("успел \\d+ из \\d+ шагов — темп реже: (\\d+) мс");
  const std::string out = r.core.output();
  std::vector<int> gaps;
  for (std::sregex_iterator it(out.begin(), out.end(), slower), end; it != end; ++it)
    gaps.push_back(std::stoi((*it)[1]));
  ASSERT_FALSE(gaps.empty()) << out;
  EXPECT_EQ(gaps[0], 45);
  auto saved = JS::parse(slurp(r.core.dir.path + "/support/library-step.json"));
  ASSERT_TRUE(saved) << out;
  EXPECT_EQ(jsNumOpt((*saved)["gap"]).value_or(0), gaps.back());
  EXPECT_GT(r.simState("dropped"), 0);

  // The second unmoved try marks the knob dead; the chase goes on at the slower pace.
  r.go(3);
  ASSERT_TRUE(r.core.waitFor("LIBRARY: доезд (трек #131) — на месте", 60s)) << r.core.output();
  EXPECT_EQ(r.logged("LIBRARY: ручка браузера не двигает курсор 2 раза подряд (Serato не "
                     "перезапускали после обновления маппинга?) — минуту по-старому"),
            1u);
  EXPECT_EQ(r.simState("t"), 130);
  EXPECT_EQ(r.simState("knob"), 0);
}

// ---- clicks, the Tab key and the search, through the fake watcher and the keystroke service ----

// A phone message of `kind` with a Base64 payload (none when empty).
std::string phoneCmd(const std::string& from, char kind, const std::string& payload = "") {
  std::string m = std::string("\x7DKQ", 3) + kind;
  if (!payload.empty()) m += Base64::encode(payload);
  return "send " + JS(JS::Object{{"cmd", Base64::encode(m)}, {"from", from}}).text() + "\n";
}

// The MIDI notes a simulator has read.
size_t notesRead(SeratoSim& sim, const std::string& bytes) {
  sim.pump();
  size_t n = 0;
  for (const JS& e : sim.events)
    if (jsStr(e["event"]) == "midi" && e["bytes"] && e["bytes"]->text() == bytes) ++n;
  return n;
}

#ifdef KEYS_SERVICE_EXE
// The helper's keystroke service posting into the simulator's window, for the core's keys.
struct KeysService : KeysProcess {
  explicit KeysService(const std::string& log) : KeysProcess(KEYS_SERVICE_EXE, log) {}
};

// A main controller took the knob: the track is clicked on the rows the watcher reads, the
// wheel's three rows a line learnt on the way and kept; the next track off the screen then
// takes one scroll.
TEST(NavJobsE2E, ClicksLearnTheWheelRate) {
  JobsRun r;
  ASSERT_NO_FATAL_FAILURE(r.startAll(r.until(2) + gotoTrack("A", 100) + r.until(3) + gotoTrack("A", 700),
                                     {"ignore knob 1"}, true));
  r.go(2);
  auto said = [&] {
    std::string all;
    for (const auto& c : r.commands())
      if (c != "ka") all += c + "\n";
    return all;
  };
  ASSERT_TRUE(waitUntil([&] { return r.logged("LIBRARY: трек #100 — клик") == 1; }, 30s)) << r.core.output() << said();
  // Rows 1…29 shown, rate 1 at first: 85 lines, which moved 255 rows; then back 57 lines.
  EXPECT_EQ(r.logged("LIBRARY: трек #100 — клик (прокруток: 2)\n"), 1u) << r.core.output() << said();
  EXPECT_EQ(r.count(r.commands(), "scroll t -85"), 1u);
  EXPECT_EQ(r.count(r.commands(), "scroll t 57"), 1u);
  EXPECT_EQ(r.simState("t"), 99);
  std::ifstream f(r.core.dir.path + "/support/library-scroll.json");
  std::string saved((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(saved, R"({"rate":3,"warp":false})");
  r.go(3);
  ASSERT_TRUE(waitUntil([&] { return r.logged("LIBRARY: трек #700 — клик") == 1; }, 30s)) << r.core.output() << said();
  EXPECT_EQ(r.logged("LIBRARY: трек #700 — клик (прокруток: 1)\n"), 1u) << r.core.output();
  EXPECT_EQ(r.simState("t"), 699);
}

// The phone's focus switch: MIDI Tab; then, with Serato's mapping not reloaded (note 48
// ignored), MIDI Tab found dead and the Tab key pressed through the keystroke service; the
// next switch goes by key at once.
TEST(NavJobsE2E, FocusSwitchByMidiTabThenByTheKey) {
  JobsRun r;
  KeysService keys(r.simHome.path + "/helper.log");
  ASSERT_GT(keys.pid, 0);
  ASSERT_NO_FATAL_FAILURE(r.startAll(
      r.until(2) + phoneCmd("A", 0x11) + r.until(3) + phoneCmd("A", 0x11) + r.until(4) + phoneCmd("A", 0x11), {}));
  auto focusMessages = [&](const char* f) {
    const auto k = r.texts();
    return static_cast<size_t>(std::count(k.begin(), k.end(), std::string(R"({"k":"focus","f":")") + f + "\"}"));
  };
  r.go(2);
  ASSERT_TRUE(waitUntil([&] { return focusMessages("c") == 1; }, 20s)) << r.core.output();
  EXPECT_EQ(notesRead(r.sim, "[156,48,127]"), 1u);
  EXPECT_EQ(r.logged("LIBRARY: Tab по MIDI"), 0u) << r.core.output();

  r.sim.send("ignore tab 1");
  r.sim.send("state");  // answered once the switch above is in force
  ASSERT_TRUE(r.sim.waitFor("state"));
  r.go(3);
  ASSERT_TRUE(waitUntil([&] { return focusMessages("t") == 2; }, 20s)) << r.core.output();
  EXPECT_EQ(r.logged("LIBRARY: Tab по MIDI не сдвинул фокус (Serato не перезапускали после обновления маппинга?) — "
                     "клавишей\n"),
            1u)
      << r.core.output();
  r.go(4);
  ASSERT_TRUE(waitUntil([&] { return focusMessages("c") == 2; }, 20s)) << r.core.output();
  // Two MIDI Tabs in all: the third switch went by key alone.
  EXPECT_EQ(notesRead(r.sim, "[156,48,127]"), 2u);
  EXPECT_EQ(r.logged("LIBRARY: Tab по MIDI не сдвинул фокус"), 1u);
  EXPECT_EQ(r.logged("LIBRARY: Tab не доходит до Serato"), 0u);
}

// The Prepare panel shown (Serato's session says so: focus "p"), the user back in the crates: a
// switch to the tracks takes a MIDI Tab into Prepare, which the watcher cannot see and so blames
// nothing, then the Tab key; the next switch still starts with MIDI.
TEST(NavJobsE2E, TabThroughTheShownPrepareBlamesNothing) {
  JobsRun r;
  KeysService keys(r.simHome.path + "/helper.log");
  ASSERT_GT(keys.pid, 0);
  ASSERT_NO_FATAL_FAILURE(r.startAll(r.until(2) + phoneCmd("A", 0x11) + r.until(3) + phoneCmd("A", 0x11), {}));
  auto port = remotePort(r.core);
  ASSERT_TRUE(port) << r.core.output();
  FakeSerato serato;
  ASSERT_TRUE(serato.connect(*port));
  ASSERT_TRUE(serato.handshake()) << r.core.output();
  r.sim.send("prepare show");
  ASSERT_TRUE(r.sim.waitFor("prepare"));
  serato.send(OSCMessage("/Status/ACI/library_prepare_tab", {int32_t{0}, int32_t{0}, int32_t{0}, 1.0f}));
  ASSERT_TRUE(waitUntil([&] { return r.hasMessage(R"({"k":"focus","f":"p"})"); }, 10s)) << r.core.output();
  r.sim.send("focus c");
  ASSERT_TRUE(waitUntil([&] { return r.hasMessage(R"({"k":"focus","f":"c"})"); }, 10s)) << r.core.output();
  const auto tKeys = [&] {
    size_t n = 0;
    for (const JS& e : r.sim.events)
      if (jsStr(e["event"]) == "key" && jsStr(e["name"]) == "Tab") ++n;
    return n;
  };
  const auto focusT = [&] {
    const auto k = r.texts();
    return static_cast<size_t>(std::count(k.begin(), k.end(), R"({"k":"focus","f":"t"})"));
  };
  const size_t before = focusT();
  r.go(2);
  ASSERT_TRUE(waitUntil([&] { return focusT() > before; }, 20s)) << r.core.output();
  r.sim.pump();
  EXPECT_EQ(notesRead(r.sim, "[156,48,127]"), 1u);
  EXPECT_EQ(tKeys(), 1u);
  EXPECT_EQ(r.logged("LIBRARY: Tab по MIDI не сдвинул"), 0u) << r.core.output();
  EXPECT_EQ(r.logged("LIBRARY: Tab не доходит"), 0u) << r.core.output();
  // Tracks → crates: MIDI Tab again, no key.
  r.go(3);
  ASSERT_TRUE(waitUntil([&] { return r.count(r.texts(), R"({"k":"focus","f":"c"})") == 2; }, 20s))
      << r.core.output();
  EXPECT_EQ(notesRead(r.sim, "[156,48,127]"), 2u);
  EXPECT_EQ(tKeys(), 1u);
}

// Add to Prepare: the cursor's track goes to the simulator's Prepare list by note 62; with the
// focus on the crates nothing is sent and the phone hears "prepblocked".
TEST(NavJobsE2E, AddToPrepareFollowsTheFocus) {
  JobsRun r;
  ASSERT_NO_FATAL_FAILURE(r.startAll(r.until(2) + phoneCmd("A", 0x2E) + r.until(3) + phoneCmd("A", 0x2E), {}));
  r.go(2);
  ASSERT_TRUE(waitUntil([&] { return r.logged("LIBRARY: PREP (фокус на треках)\n") == 1; }, 20s))
      << r.core.output();
  ASSERT_TRUE(waitUntil([&] { return notesRead(r.sim, "[156,62,127]") == 1; }, 5s));
  r.sim.send("state");
  auto st = r.sim.waitFor("state");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["prep"]->text(), "[10]");  // track 11, where the cursor is

  r.sim.send("focus c");
  ASSERT_TRUE(waitUntil([&] { return r.hasMessage(R"({"k":"focus","f":"c"})"); }, 10s)) << r.core.output();
  r.go(3);
  ASSERT_TRUE(waitUntil([&] { return r.hasMessage(R"({"k":"prepblocked"})"); }, 20s)) << r.core.output();
  EXPECT_EQ(r.logged("LIBRARY: PREP не отправлен — фокус на крейтах\n"), 1u) << r.core.output();
  EXPECT_EQ(notesRead(r.sim, "[156,62,127]"), 1u);
}

// The phone's search typed into Serato: the simulator's list filtered; spaces only end it.
TEST(NavJobsE2E, SearchFiltersSeratosList) {
  JobsRun r;
  KeysService keys(r.simHome.path + "/helper.log");
  ASSERT_GT(keys.pid, 0);
  ASSERT_NO_FATAL_FAILURE(r.startAll(
      r.until(2) + phoneCmd("A", 0x2C, "Track 01") + r.until(3) + phoneCmd("A", 0x2C, "   "), {}));
  r.go(2);
  std::optional<JS> e;
  while ((e = r.sim.waitFor("search", 20s)) && jsStr((*e)["text"]) != "Track 01") {
  }
  ASSERT_TRUE(e) << r.core.output();
  EXPECT_EQ(jsNumOpt((*e)["rows"]).value_or(-1), 100);  // Track 0100 … Track 0199
  EXPECT_EQ(r.logged("LIBRARY: поиск «Track 01»\n"), 1u) << r.core.output();
  r.go(3);
  while ((e = r.sim.waitFor("search", 20s)) && !jsStr((*e)["text"]).empty()) {
  }
  ASSERT_TRUE(e) << r.core.output();
  EXPECT_EQ(jsNumOpt((*e)["rows"]).value_or(-1), 1200);
  EXPECT_TRUE(waitUntil([&] { return r.logged("LIBRARY: поиск — выход\n") == 1; }, 5s)) << r.core.output();
}

#endif  // KEYS_SERVICE_EXE

// ---- database mode: the simulator writes Serato's master.sqlite into the core's home ----

namespace dbmode {

// A "prep" message whose tracks hold `title`.
bool prepHolds(const NavRun& r, const std::string& title) {
  for (const auto& m : r.messages())
    if (jsStr(m["k"]) == "prep" && m["tr"] && m["tr"]->text().find("\"" + title + "\"") != std::string::npos)
      return true;
  return false;
}

}  // namespace dbmode

// The lists come from the database the simulator commits as its cursors move: the core goes to
// track 141 blind (the focus and the cursor known from the database only) with the knob's three
// messages, the database's selection follows; then adds the track to Prepare, which the phone
// sees through the database's Prepare list. A run off the knob's pace is made again (as above).
TEST(NavJobsE2E, TheDatabaseModeLandsBlindAndPreparesThroughTheDatabase) {
  const Strings plain{"[188,26,63]", "[188,26,63]", "[188,26,4]"};
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt == 5;
    JobsRun r;
    ASSERT_NO_FATAL_FAILURE(r.startAll(
        r.until(2) + gotoTrack("A", 141) + r.until(3) + phoneCmd("A", 0x2E), {r.dbWord(202)}));
    ASSERT_TRUE(r.core.waitFor("LIBRARY: читаю базу Serato (master.sqlite, схема 202)", 10s))
        << r.core.output();
    ASSERT_TRUE(r.core.waitFor("LIBRARY: открыт список crate «Big»", 10s)) << r.core.output();
    r.go(2);
    const bool landed = waitUntil([&] { return r.curAt(141) && r.simState("t") == 140; }, 20s);
    const auto turns = r.knob();
    if (JobsRun::offPace(turns.fast == std::vector<bool>{false, false, false}, turns, attempt, last)) continue;
    ASSERT_TRUE(landed) << turns.pace << r.core.output();
    EXPECT_EQ(turns.msgs, plain) << turns.pace << r.core.output();
    // What Serato's database says: the crate's list shown, track 141 selected.
    auto db = SeratoDB::init(masterOf(r.core.dir.path));
    ASSERT_TRUE(db);
    ASSERT_TRUE(waitUntil([&] { auto a = db->active(); return a && a->sel == 141; }, 5s));

    r.go(3);
    ASSERT_TRUE(waitUntil([&] { return r.logged("LIBRARY: PREP (фокус на треках)\n") == 1; }, 20s))
        << r.core.output();
    ASSERT_TRUE(waitUntil([&] { return dbmode::prepHolds(r, "Track 0141"); }, 10s)) << r.core.output();
    EXPECT_EQ(db->prepare().tracks.size(), 1u);
    break;
  }
}

// A "crate" message for `name` holding `count` tracks.
bool crateShown(const NavRun& r, const std::string& name, int count) {
  for (const auto& m : r.messages())
    if (jsStr(m["k"]) == "crate" && jsStr(m["name"]) == name && jsNumOpt(m["cnt"]).value_or(-1) == count)
      return true;
  return false;
}

// Serato 5's search in the database: the crate's list shows fewer rows and its filter text; the
// phone gets the crate's rows as the search leaves them, and all of them once it is cleared.
TEST(NavJobsE2E, TheDatabaseShowsSeratosSearch) {
  JobsRun r;
  r.seratoVersion = "5.1.2";
  ASSERT_NO_FATAL_FAILURE(r.startAll("", {r.dbWord(203)}));
  ASSERT_TRUE(r.core.waitFor("LIBRARY: открыт список crate «Big»", 10s)) << r.core.output();
  r.sim.send("search Track 01");
  ASSERT_TRUE(waitUntil([&] { return crateShown(r, "Big", 100); }, 10s)) << r.core.output();
  auto db = SeratoDB::init(masterOf(r.core.dir.path));
  ASSERT_TRUE(db);
  const auto a = db->active();
  ASSERT_TRUE(a);
  EXPECT_EQ(db->searchText(a->ctx), "Track 01");
  r.sim.send("search");
  ASSERT_TRUE(waitUntil([&] { return crateShown(r, "Big", 1200); }, 10s)) << r.core.output();
}

// The phone's request to open row n of the crate panel.
std::string gotoCrate(const std::string& from, int n) {
  const std::string m =
      std::string("\x7DKQ\x27", 4) + static_cast<char>(n >> 7 & 0x7F) + static_cast<char>(n & 0x7F);
  return "send " + JS(JS::Object{{"cmd", Base64::encode(m)}, {"from", from}}).text() + "\n";
}

// The simulator's panel: Serato's special rows, then the crates `names`; a library of `tracks`
// numbered tracks, the first crate's list holding all of them, each other crate its own.
void writeCrates(const JobsRun& r, const Strings& names, int tracks) {
  JS::Array rows{JS(JS::Object{{"name", "All"}}), JS(JS::Object{{"name", "iTunes"}}),
                 JS(JS::Object{{"name", "Stems"}})};
  for (const auto& n : names) rows.emplace_back(JS::Object{{"name", n}});
  JS::Array list;
  for (int i = 1; i <= tracks; ++i) {
    char title[32];
    std::snprintf(title, sizeof title, "Track %04d", i);
    list.emplace_back(JS::Object{{"title", title}, {"n", i}});
  }
  std::ofstream(r.simHome.path + "/lists.json")
      << JS(JS::Object{{"crates", JS(std::move(rows))}, {"tracks", JS(std::move(list))}}).text();
}

// "Big" (row 3) and `crates` crates C001… after it, started with the cursor on "Big", the
// database written in schema 202, and the core having opened "Big" from it.
void startOnBig(JobsRun& r, int crates, int tracks, const std::string& link) {
  Strings names{"Big"};
  for (int i = 1; i <= crates; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "C%03d", i);
    names.emplace_back(name);
  }
  writeCrates(r, names, tracks);
  ASSERT_NO_FATAL_FAILURE(r.startAll(link, {"cursor c 3", r.dbWord(202)}));
  ASSERT_TRUE(r.core.waitFor("LIBRARY: открыт список crate «Big»", 10s)) << r.core.output();
}

// Crates in database mode: the core's focus on the tracks; the phone opens the crate 131 rows
// below: one MIDI Tab to the crate panel, then the knob's three messages, every crate on the
// way committed by the simulator. The core takes a crate once its list stayed 300 ms, and
// judges the knob's landing on that list, however late the database is read.
TEST(NavJobsE2E, TheDatabaseModeOpensACrateBlindWithTheKnob) {
  const Strings plain{"[188,26,63]", "[188,26,63]", "[188,26,5]"};
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt == 5;
    JobsRun r;
    ASSERT_NO_FATAL_FAILURE(startOnBig(r, 140, 20, r.until(2) + gotoCrate("A", 134)));
    r.go(2);
    // The crate's own list, as long as the simulator shows it, and the phone told the move ended.
    const bool landed = waitUntil(
        [&] {
          return r.selConfirmed() && r.simState("c") == 134 && crateShown(r, "C131", r.simState("rows"));
        },
        20s);
    const auto turns = r.knob();
    if (JobsRun::offPace(turns.fast == std::vector<bool>{false, false, false}, turns, attempt, last)) continue;
    ASSERT_TRUE(landed) << turns.pace << r.core.output();
    EXPECT_EQ(turns.msgs, plain) << turns.pace << r.core.output();
    EXPECT_EQ(r.logged("LIBRARY: крейт C131 — ручкой\n"), 1u) << r.core.output();
    EXPECT_EQ(r.logged("ничего не сдвинулось"), 0u) << r.core.output();
    EXPECT_EQ(notesRead(r.sim, "[156,48,127]"), 1u) << r.core.output();
    EXPECT_EQ(r.logged("LIBRARY: открыт список crate «C131»"), 1u) << r.core.output();
    EXPECT_EQ(r.simState("c"), 134);
    break;
  }
}

// Going to a track 130 rows down while Serato's focus is on the crates (the core believes the
// tracks): the knob opens the last of 20 crates, the core puts the crate panel back on "Big"
// with one move, presses one Tab, and the knob's three messages then land on the track.
TEST(NavJobsE2E, TheDatabaseModePutsTheCratePanelBackAndTabs) {
  const Strings three{"[188,26,63]", "[188,26,63]", "[188,26,4]"};
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt == 5;
    JobsRun r;
    ASSERT_NO_FATAL_FAILURE(startOnBig(r, 20, 200, r.until(2) + gotoTrack("A", 141)));
    ASSERT_TRUE(waitUntil([&] { return r.hasMessage(R"({"k":"focus","f":"t"})"); }, 10s)) << r.core.output();
    r.sim.send("focus c");
    r.sim.send("state");  // answered once the focus is on the crates
    ASSERT_TRUE(r.sim.waitFor("state"));
    r.knob();
    r.go(2);
    const bool landed = waitUntil(
        [&] { return r.hasMessage(R"({"k":"cur","n":141,"c":1})") && r.simState("t") == 140; }, 30s);
    const auto turns = r.knob();
    Strings want = three;
    want.push_back("[188,26,108]");  // 20 rows up, back to "Big"
    want.insert(want.end(), three.begin(), three.end());
    // Within each three-message move, 80 ms apart.
    const bool paced = turns.fast.size() == 7 && !turns.fast[1] && !turns.fast[2] && !turns.fast[5] && !turns.fast[6];
    if (JobsRun::offPace(paced, turns, attempt, last)) continue;
    ASSERT_TRUE(landed) << turns.pace << r.core.output();
    EXPECT_EQ(turns.msgs, want) << turns.pace << r.core.output();
    EXPECT_EQ(r.logged("LIBRARY: трек #141 — фокус был на крейтах: крейт назад и TAB\n"), 1u) << r.core.output();
    EXPECT_EQ(r.logged("LIBRARY: назад к крейту — ручкой\n"), 1u) << r.core.output();
    EXPECT_EQ(r.logged("LIBRARY: трек #141 — ручкой\n"), 1u) << r.core.output();
    EXPECT_EQ(r.logged("ничего не сдвинулось"), 0u) << r.core.output();
    EXPECT_EQ(notesRead(r.sim, "[156,48,127]"), 1u) << r.core.output();
    EXPECT_EQ(r.simState("c"), 3);
    break;
  }
}

#ifdef KEYS_SERVICE_EXE
// Arrow keys to a crate three rows below. The database is written with the crate cursor on
// Stems (no list shown) and Serato then stops writing it; the cursor goes to "Big", seen by the
// watcher only. The core switches the focus to the crates: the MIDI Tab is ignored, and while
// the core waits on it Serato writes again, so the database mode begins in the middle of the
// switch; the Tab key lands and the watcher sees it; the knob (taken by a main controller)
// moves nothing, and the arrows go. `thief`: a second window takes the input focus once the
// knob has been tried, and keysFrom marks the simulator's events from then on.
struct ArrowRun : JobsRun {
  KeysService keys{simHome.path + "/helper.log"};
  std::string helperLog = simHome.path + "/helper.log";
  size_t keysFrom = 0;

  void run(bool thief) {
    ASSERT_GT(keys.pid, 0);
    // "Big" between two crates: the database, seeing no list, does not take a special row
    // beside the cursor for where it is.
    writeCrates(*this, {"A0", "Big", "C1", "C2", "C3"}, 20);
    ASSERT_NO_FATAL_FAILURE(startAll(until(2) + gotoCrate("A", 7),
                                     {"ignore knob 1", "ignore tab 1", "cursor c 2", dbWord(202),
                                      "db frozen 1", "cursor c 4"}));
    ASSERT_TRUE(core.waitFor("LIBRARY: читаю базу Serato (master.sqlite, схема 202)", 10s)) << core.output();
    go(2);
    ASSERT_TRUE(waitUntil([&] { return notesRead(sim, "[156,48,127]") == 1; }, 20s)) << core.output();
    sim.send("db frozen 0");
    if (!thief) return;
    ASSERT_TRUE(waitUntil([&] { return knob().msgs.size() > 0; }, 20s)) << core.output();
    sim.send("thief on");
    ASSERT_TRUE(sim.waitFor("thief"));
    keysFrom = sim.events.size();
  }
};

TEST(NavJobsE2E, ArrowKeysOpenACrate) {
  ArrowRun r;
  ASSERT_NO_FATAL_FAILURE(r.run(false));
  ASSERT_TRUE(r.core.waitFor("LIBRARY: крейт C3 — стрелками\n", 20s)) << r.core.output() << slurp(r.helperLog);
  EXPECT_EQ(r.simState("c"), 7);
  EXPECT_EQ(r.logged("LIBRARY: Tab по MIDI не сдвинул фокус"), 1u) << r.core.output();
  // The database mode began during the switch, before the knob was tried.
  EXPECT_LT(r.core.output().find("LIBRARY: открыт список crate «Big»"),
            r.core.output().find("LIBRARY: крейт C3 — ручка +3"))
      << r.core.output();
  EXPECT_EQ(r.logged("LIBRARY: стрелки не двигают"), 0u) << r.core.output();
  r.sim.pump();
  size_t tabs = 0, arrows = 0;
  for (const JS& e : r.sim.events) {
    if (jsStr(e["event"]) != "key") continue;
    EXPECT_EQ(jsStr(e["window"]), "serato") << e.text();
    (jsStr(e["name"]) == "Tab" ? tabs : arrows) += 1;
  }
  EXPECT_EQ(tabs, 1u);
  EXPECT_EQ(arrows, 3u);
}

TEST(NavJobsE2E, ArrowKeysBehindAFocusThiefAreFoundDead) {
  ArrowRun r;
  ASSERT_NO_FATAL_FAILURE(r.run(true));
  ASSERT_TRUE(r.core.waitFor("LIBRARY: стрелки не двигают курсор Serato — дальше кликом", 20s))
      << r.core.output() << slurp(r.helperLog);
  ASSERT_TRUE(waitUntil([&] { return slurp(r.helperLog).find("клавиши: проверка") != std::string::npos; }, 10s))
      << slurp(r.helperLog);
  EXPECT_NE(slurp(r.helperLog).find("впереди «Thief»"), std::string::npos) << slurp(r.helperLog);
  EXPECT_EQ(r.logged("LIBRARY: крейт C3 — стрелками"), 0u) << r.core.output();
  r.sim.pump();
  for (size_t i = r.keysFrom; i < r.sim.events.size(); ++i)
    EXPECT_NE(jsStr(r.sim.events[i]["event"]), "key") << r.sim.events[i].text();
}
#endif  // KEYS_SERVICE_EXE

}  // namespace
}  // namespace marovek::test

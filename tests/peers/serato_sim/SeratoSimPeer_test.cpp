// The simulator's process side as the tests see it: identity of the installed copy, log
// files, the remote session and the ways it ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/Preferences.h"
#include "platform/Process.h"
#include "tests/peers/fake_serato/FakeSerato.h"
#include "tests/peers/serato_sim/SeratoSim.h"
#include "tools/core/library/SeratoDB.h"
#include "tools/core/serato/RemoteServer.h"

namespace marovek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls `done` until it holds or the limit passes.
template <class F>
bool waitUntil(F done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct Home {
  std::string path;
  Home() {
    char tmpl[] = "/tmp/serato-sim-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string log(const std::string& name) const { return path + "/Music/_Serato_/Logs/" + name; }
};

TEST(SeratoSimPeer, InstalledCopyRunsAsSeratoWithoutArguments) {
  Home home;
  std::string exe = SeratoSim::install(home.path, "3.2.1");
  ASSERT_EQ(exe, home.path + "/Applications/Serato DJ Pro.app/Contents/MacOS/Serato DJ Pro");
  auto info =
      Preferences::parse(slurp(home.path + "/Applications/Serato DJ Pro.app/Contents/Info.plist"));
  ASSERT_TRUE(info);
  EXPECT_EQ(Preferences::textOf(std::get<Preferences::Dict>(info->v).back().value), "3.2.1");

  SeratoSim sim;
  ASSERT_TRUE(sim.start(exe, home.path));
  ASSERT_EQ(*sim.events.front()["pid"]->number(), sim.pid);
  std::string proc = "/proc/" + std::to_string(sim.pid);
  EXPECT_EQ(slurp(proc + "/comm"), "Serato DJ Pro\n");
  EXPECT_EQ(fs::read_symlink(proc + "/exe").string(), exe);
  EXPECT_EQ(slurp(proc + "/cmdline"), exe + std::string(1, '\0'));
  EXPECT_TRUE(sim.quit());
}

TEST(SeratoSimPeer, VersionlessBundleHasNoVersionKey) {
  Home home;
  std::string exe = SeratoSim::install(home.path, std::nullopt);
  ASSERT_FALSE(exe.empty());
  Preferences::Value v =
      *Preferences::parse(slurp(home.path + "/Applications/Serato DJ Pro.app/Contents/Info.plist"));
  for (const auto& e : std::get<Preferences::Dict>(v.v))
    EXPECT_NE(e.key, "CFBundleShortVersionString");
}

TEST(SeratoSimPeer, LogLinesAppendUnderSeratosLogsFolder) {
  Home home;
  SeratoSim sim;
  ASSERT_TRUE(sim.start(SeratoSim::install(home.path), home.path));
  sim.send("log a.log I20240305 17:04:09 first  line ");
  sim.send("logpart a.log Pair: tarn");
  sim.send("logpart a.log wick-helper");
  sim.send("log b.log other");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(sim.waitFor("logged")) << i;
  EXPECT_EQ(slurp(home.log("a.log")), "I20240305 17:04:09 first  line\nPair: tarnwick-helper");
  EXPECT_EQ(slurp(home.log("b.log")), "other\n");

  // Names that would leave the folder, and unknown words, are refused with an error event.
  for (const char* bad : {"log ../x.log t", "log sub/x.log t", "log .. t", "frobnicate 1"}) {
    sim.send(bad);
    ASSERT_TRUE(sim.waitFor("error")) << bad;
  }
  EXPECT_FALSE(fs::exists(home.path + "/Music/_Serato_/x.log"));
  EXPECT_TRUE(sim.quit());
}

TEST(SeratoSimPeer, EndOfStdinQuits) {
  Home home;
  SeratoSim sim;
  ASSERT_TRUE(sim.start(SeratoSim::install(home.path), home.path));
  sim.closeInput();
  ASSERT_TRUE(sim.waitFor("quit"));
  auto st = Process::wait(sim.pid, 5000ms);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->value(), 0);
  sim.pid = -1;
}

// The report a screen watcher would read, replaced whole after every change of the lists.
TEST(SeratoSimPeer, ScreenReportFollowsTheLists) {
  Home home;
  SeratoSim sim;
  ASSERT_TRUE(sim.start(SeratoSim::install(home.path), home.path));
  const std::string file = home.path + "/screen.json";
  auto report = [&] {
    sim.send("state");  // answered after the commands sent before it
    EXPECT_TRUE(sim.waitFor("state"));
    return JS::parse(slurp(file)).value_or(JS());
  };
  sim.send("screen " + file);
  sim.send("focus c");
  sim.send("cursor c 2");
  sim.send("cursor t 41");  // in the list of the crate opened (each list has its own cursor)
  JS r = report();
  EXPECT_EQ(jsStr(r["f"]), "c");
  EXPECT_EQ(jsStr(r["c"]), "Новинки");
  EXPECT_EQ(jsStr(r["t"]), "42");
  // No track cursor: no track row; the part file never stays.
  sim.send("cursor t -1");
  r = report();
  EXPECT_EQ(jsStr(r["c"]), "Новинки");
  EXPECT_FALSE(r["t"]);
  EXPECT_FALSE(fs::exists(file + ".part"));
  // Off: the file stays as it was; a folder that does not exist is an error.
  sim.send("screen off");
  sim.send("cursor c 3");
  EXPECT_EQ(jsStr(report()["c"]), "Новинки");
  sim.send("screen " + home.path + "/no/such/screen.json");
  EXPECT_TRUE(sim.waitFor("error"));
  EXPECT_TRUE(sim.quit());
}

// A crate of the tree toggled as by a click on its triangle; the cursor stays on its crate.
TEST(SeratoSimPeer, ExpandTogglesACrateOfTheTree) {
  Home home;
  SeratoSim sim;
  ASSERT_TRUE(sim.start(SeratoSim::install(home.path), home.path));
  const std::string lists = home.path + "/lists.json", file = home.path + "/screen.json";
  std::ofstream(lists) << R"({"crates":[{"name":"House"},{"name":"Deep","depth":1},)"
                          R"({"name":"Disco"}]})";
  sim.send("lists " + lists);
  sim.send("screen " + file);
  sim.send("focus c");
  sim.send("cursor c 1");
  sim.send("expand 0 1");
  auto e = sim.waitFor("expanded");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), R"({"event":"expanded","row":0,"open":true,"name":"House"})");
  EXPECT_EQ(jsStr(JS::parse(slurp(file)).value_or(JS())["c"]), "Disco");
  for (const char* bad : {"expand 0 1", "expand 2 1", "expand 9 0", "expand x 1", "expand 0 2"}) {
    sim.send(bad);
    EXPECT_TRUE(sim.waitFor("error")) << bad;
  }
  EXPECT_TRUE(sim.quit());
}

// master.sqlite as the simulator writes it, read back by the core's own reader: the crate tree,
// the list shown next to the panel and its selection, Prepare, the search, and the switches.
TEST(SeratoSimPeer, TheCoresReaderReadsTheListsTheSimulatorShows) {
  for (const int schema : {203, 202}) {
    SCOPED_TRACE(schema);
    Home home;
    SeratoSim sim;
    ASSERT_TRUE(sim.start(SeratoSim::install(home.path), home.path));
    const std::string lists = home.path + "/lists.json";
    // "Deep" holds its own tracks in its own order; "House", the first crate, the library.
    std::ofstream(lists)
        << R"({"crates":[{"name":"All"},{"name":"House"},{"name":"Deep","depth":1,"tracks":[3,1,4,2]},)"
           R"({"name":"Bangers","smart":true},{"name":"Recorded"}],"tracks":[)"
           R"({"title":"Deep One","artist":"A","n":1},{"title":"Two","artist":"Deep B","n":2},)"
           R"({"title":"Three","artist":"C","n":3},{"title":"Four","n":4}]})";
    sim.send("lists " + lists);
    sim.send("db " + std::to_string(schema));
    ASSERT_TRUE(sim.waitFor("db")) << (sim.events.empty() ? "" : sim.events.back().text());
    const std::string file = home.path + "/Library/Application Support/Serato/Library/master.sqlite";
    auto db = SeratoDB::init(file);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->schema, schema);
    // The list shown, read again while a read meets one of the simulator's commits (such a
    // read is reported as failed); a ctx of 0 when none is shown.
    auto listShown = [&] {
      std::optional<SeratoDB::Active> a;
      EXPECT_TRUE(waitUntil([&] { return a = db->active(), !db->lastFailed; }, 10s));
      return a;
    };
    auto shownCtx = [&] {
      const auto a = listShown();
      return a ? a->ctx : 0;
    };
    // Each change is committed on its own; wait for the one that gives `active`.
    auto committed = [&](const std::string& active) {
      for (auto e = sim.waitFor("commit"); e; e = sim.waitFor("commit"))
        if ((*e)["active"]->text() == active) return true;
      return false;
    };
    // The tree, specials and unknown rows left out; the cursor on All shows the all list.
    std::vector<std::string> names;
    ASSERT_TRUE(waitUntil([&] {
      names.clear();
      for (const auto& c : db->panel()) names.push_back(c.name + "/" + std::to_string(c.depth) + (c.smart ? "s" : ""));
      return !db->lastFailed;
    }, 10s));
    EXPECT_EQ(names, (std::vector<std::string>{"House/0", "Deep/1", "Bangers/0s"}));
    auto a = listShown();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->kind, "all");
    EXPECT_EQ(a->sel, 1);

    // A crate opened, then a track selected in it; expanded follows the tree.
    sim.send("focus c");
    sim.send("cursor c 1");
    ASSERT_TRUE(committed("101"));
    sim.send("cursor t 2");
    sim.send("expand 1 1");
    ASSERT_TRUE(sim.waitFor("expanded"));
    sim.send("state");
    ASSERT_TRUE(sim.waitFor("state"));
    ASSERT_TRUE(waitUntil([&] { return a = db->active(), !db->lastFailed && a && a->sel == 3; }, 10s));
    EXPECT_EQ(a->kind, "crate");
    EXPECT_EQ(a->container, 101);
    // A read that meets the simulator's next commit (the expand) is reported as failed, not as
    // an empty list: read again then.
    std::vector<int64_t> shown;
    ASSERT_TRUE(waitUntil([&] {
      shown.clear();
      for (const auto& t : db->tracks(a->table, a->index)) shown.push_back(t.n);
      return !db->lastFailed;
    }, 10s));
    EXPECT_EQ(shown, (std::vector<int64_t>{1, 2, 3, 4}));
    ASSERT_TRUE(waitUntil([&] {
      const auto p = db->panel();
      return !p.empty() && p.front().expanded;
    }, 10s));
    // "Recorded": no list shown.
    sim.send("cursor c 4");
    ASSERT_TRUE(committed("null"));
    EXPECT_FALSE(listShown());

    // Deep's list: its tracks in its order, numbered from 1.
    sim.send("cursor c 2");
    ASSERT_TRUE(committed("102"));
    std::vector<std::string> deep;
    ASSERT_TRUE(waitUntil(
        [&] {
          deep.clear();
          for (const auto& t : db->tracks("list_c102", "idx_list_c102"))
            deep.push_back(std::to_string(t.n) + t.t);
          return !db->lastFailed;
        },
        10s));
    EXPECT_EQ(deep, (std::vector<std::string>{"1Three", "2Deep One", "3Four", "4Two"}));

    // Add to Prepare from the tracks of Deep: Prepare's list and selection (the library's ids).
    sim.send("prepare show");
    sim.send("focus t");
    sim.send("cursor t 2");
    sim.send("inject 156 62 127");
    sim.send("cursor t 0");
    sim.send("inject 156 62 127");
    ASSERT_TRUE(waitUntil([&] { return db->prepare().tracks.size() == 2; }, 10s));
    const auto p = db->prepare();
    EXPECT_EQ(p.tracks[0].t, "Four");
    EXPECT_EQ(p.tracks[1].t, "Three");
    EXPECT_EQ(p.sel, 4);
    EXPECT_EQ(p.ctx, 40);
    // Prepare is not the list shown.
    EXPECT_EQ(shownCtx(), 102);

    // The search: hidden rows, and its text on Serato 5's schema.
    sim.send("search deep");
    ASSERT_TRUE(waitUntil([&] { return db->tracks("list_c102", "idx_list_c102").size() == 2; }, 10s));
    if (schema >= 203) {
      EXPECT_EQ(db->searchText(102), "deep");
    }
    sim.send("search");
    ASSERT_TRUE(waitUntil([&] { return db->tracks("list_c102", "idx_list_c102").size() == 4; }, 10s));
    if (schema >= 203) {
      EXPECT_EQ(db->searchText(102), "");
    }

    // Frozen: nothing committed until it thaws; a lag holds each commit back.
    sim.send("db frozen 1");
    sim.send("cursor c 3");
    sim.send("state");
    ASSERT_TRUE(sim.waitFor("state"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(shownCtx(), 102);
    sim.send("db frozen 0");
    ASSERT_TRUE(committed("103"));
    EXPECT_EQ(shownCtx(), 103);
    sim.send("db lag 400");
    const auto sent = std::chrono::steady_clock::now();
    sim.send("cursor c 1");
    ASSERT_TRUE(committed("101"));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 400ms);
    EXPECT_EQ(shownCtx(), 101);

    // The file replaced: a new inode, written on from then.
    sim.send("db replace");
    ASSERT_TRUE(sim.waitFor("dbReplaced"));
    EXPECT_NE(SeratoDB::inode(file), db->inode());
    db = SeratoDB::init(file);
    ASSERT_TRUE(db);
    sim.send("db lag 0");
    sim.send("cursor c 2");
    ASSERT_TRUE(committed("102"));
    EXPECT_EQ(shownCtx(), 102);
    EXPECT_TRUE(sim.quit());
  }
}

// Favourites, the Stems list and a history list as Serato keeps them: a favourite opens the
// list of the crate it repeats, the Stems row its own list, and the history list, active all
// along, is never taken for the list shown.
TEST(SeratoSimPeer, FavouritesStemsAndHistoryInTheDatabase) {
  for (const int schema : {203, 202}) {
    SCOPED_TRACE(schema);
    Home home;
    SeratoSim sim;
    ASSERT_TRUE(sim.start(SeratoSim::install(home.path), home.path));
    const std::string lists = home.path + "/lists.json";
    std::ofstream(lists) << R"({"crates":[{"name":"Deep","fav":true},{"name":"All"},{"name":"Stems"},)"
                            R"({"name":"House"},{"name":"Deep"}],"stems":true,"tracks":[{"title":"One","n":1},)"
                            R"({"title":"Two","n":2},{"title":"Three","n":3}]})";
    sim.send("lists " + lists);
    sim.send("db " + std::to_string(schema));
    ASSERT_TRUE(sim.waitFor("db"));
    auto db = SeratoDB::init(home.path + "/Library/Application Support/Serato/Library/master.sqlite");
    ASSERT_TRUE(db);
    std::vector<std::string> names;
    for (const auto& c : db->panel()) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"House", "Deep"}));
    EXPECT_EQ(db->favorites(), std::vector<int64_t>{104});
    sim.send("focus c");
    // The cursor starts on the favourite.
    const struct {
      int row;
      const char* kind;
      int64_t ctx;
    } cases[] = {{0, "crate", 104}, {2, "stems", 41}, {1, "all", 30}, {3, "crate", 103}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.row);
      sim.send("cursor c " + std::to_string(c.row));
      std::optional<SeratoDB::Active> a;
      ASSERT_TRUE(waitUntil([&] { return (a = db->active()) && !db->lastFailed && a->ctx == c.ctx; }, 10s));
      EXPECT_EQ(a->kind, c.kind);
      EXPECT_EQ(a->ctx, c.ctx);
      // The history list stays active beside it, and counts for nothing.
      EXPECT_EQ(db->activeCount(), 1);
    }
    EXPECT_TRUE(sim.quit());
  }
}

class SeratoSimSession : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_shared<RemoteServer>("tarnwick-helper");
    server->secret = FakeSerato::testKey();
    server->onSession = [this](const std::shared_ptr<RemoteSession>& s) {
      sessions.push_back(s);
      s->onPaired = [this](RemoteSession&) { ++paired; };
      s->onClosed = [this](RemoteSession&) { ++closed; };
    };
    server->start("testhost", false);
    ASSERT_TRUE(sim.start(SeratoSim::install(home.path), home.path));
  }
  void TearDown() override { server->stop(); }

  Home home;
  SeratoSim sim;
  std::shared_ptr<RemoteServer> server;
  std::vector<std::shared_ptr<RemoteSession>> sessions;
  int paired = 0, closed = 0;
};

TEST_F(SeratoSimSession, PairsAndDrops) {
  sim.send("pair " + std::to_string(server->port));
  auto e = sim.waitFor("paired");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["ok"]->boolean(), true);
  EXPECT_EQ(paired, 1);
  sim.send("drop");
  ASSERT_TRUE(sim.waitFor("dropped"));
  ASSERT_TRUE(Queue::runMainUntil([&] { return closed == 1; }, 5s));

  // Pairing again works; the core ending the session is reported.
  sim.send("pair " + std::to_string(server->port));
  ASSERT_TRUE(sim.waitFor("paired"));
  EXPECT_EQ(paired, 2);
  server->stop();
  auto by = sim.waitFor("dropped");
  ASSERT_TRUE(by);
  EXPECT_EQ(*(*by)["by"]->string(), "peer");
}

TEST_F(SeratoSimSession, PairToNothingFails) {
  uint16_t port = server->port;
  server->stop();
  for (std::string line :
       {"pair " + std::to_string(port), std::string("pair 0"), std::string("pair x")}) {
    sim.send(line);
    auto e = sim.waitFor(line == "pair " + std::to_string(port) ? "paired" : "error");
    ASSERT_TRUE(e) << line;
    if (line.ends_with(std::to_string(port))) {
      EXPECT_EQ((*e)["ok"]->boolean(), false);
    }
  }
}

}  // namespace
}  // namespace marovek::test

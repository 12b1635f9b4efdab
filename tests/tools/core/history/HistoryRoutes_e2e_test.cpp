// The history routes of the built core over curl, on files in its temporary home.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shared/JS.h"
#include "tests/peers/serato_sim/SeratoSim.h"
#include "tests/tools/core/history/HistoryTestUtil.h"
#include "tests/tools/core/program/CoreRun.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;

const std::string NIGHT =
    "\xEF\xBB\xBF" "Time,Deck,Artist,Title,BPM,Track BPM,Key,File\n"
    "22:00:00,1,\"Daft, Punk\",\"Say \"\"Hi\"\"\",128.0,128,8A,/m/a.mp3\n"
    "22:04:00,2,Б,Т,,,,/m/b.mp3\n";

class HistoryRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    write(dir() + "2024-03-09.csv", NIGHT);
    write(dir() + "2024-03-10.csv", "Time,File\n");
    write(dir() + "notes.txt", "");
    core.start({}, {{"TZ", "UTC"}});
    // Cores of other build trees may hold the fixed port for a while.
    ASSERT_TRUE(waitUntil([&] { return core.listensOn(47403); }, 60s)) << core.output();
  }
  void TearDown() override {
    ::kill(core.pid, SIGTERM);
    EXPECT_TRUE(core.wait(5s));
  }
  std::string dir() const { return core.dir.path + "/Music/MAROVEK History/"; }
  static void write(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  CoreRun core;
};

TEST_F(HistoryRoutes, ListDaysAndRows) {
  auto [status, body] = api("GET", "/history");
  ASSERT_EQ(status, 200);
  auto v = JS::parse(body);
  ASSERT_TRUE(v && v->object()) << body;
  std::vector<std::string> keys;
  for (const auto& [k, _] : *v->object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"dir", "days", "today"}));
  EXPECT_EQ(*(*v)["dir"]->string(), dir());
  EXPECT_EQ((*v)["days"]->text(), R"(["2024-03-10","2024-03-09"])");
  EXPECT_TRUE(History::isDay(*(*v)["today"]->string())) << body;

  EXPECT_EQ(api("GET", "/history?day=2024-03-09"),
            std::make_pair(200, std::string(R"({"day":"2024-03-09","tracks":[)"
                                            R"({"Time":"22:00:00","Deck":"1","Artist":"Daft, Punk",)"
                                            R"("Title":"Say \"Hi\"","BPM":"128.0","Track BPM":"128",)"
                                            R"("Key":"8A","File":"/m/a.mp3"},)"
                                            R"({"Time":"22:04:00","Deck":"2","Artist":"Б","Title":"Т",)"
                                            R"("BPM":"","Track BPM":"","Key":"","File":"/m/b.mp3"}]})")));
  EXPECT_EQ(api("GET", "/history?day=word"), std::make_pair(200, std::string(R"({"day":"word","tracks":[]})")));
  EXPECT_EQ(api("GET", "/history?day="), std::make_pair(200, std::string(R"({"day":"","tracks":[]})")));
  EXPECT_EQ(api("GET", "/history?day=2024-03-09%0A"),
            std::make_pair(200, std::string(R"({"day":"2024-03-09\n","tracks":[]})")));
  EXPECT_EQ(api("GET", "/history?day=2024-03-10"),
            std::make_pair(200, std::string(R"({"day":"2024-03-10","tracks":[]})")));
}

// A day's reply follows its file, however many requests are in flight: those sent while a row
// is added see the night with or without it, all sent after it see it.
TEST_F(HistoryRoutes, ADayFollowsItsFile) {
  auto rows = [] {
    auto v = JS::parse(api("GET", "/history?day=2024-03-09").second);
    const JS* tracks = v ? (*v)["tracks"] : nullptr;
    return tracks && tracks->array() ? tracks->array()->size() : size_t(99);
  };
  auto together = [&](size_t n, const std::function<void()>& meanwhile) {
    std::vector<size_t> seen(n);
    std::vector<std::thread> asks;
    for (size_t i = 0; i < n; ++i) asks.emplace_back([&, i] { seen[i] = rows(); });
    meanwhile();
    for (auto& t : asks) t.join();
    return seen;
  };
  EXPECT_EQ(rows(), 2u);
  for (size_t n : together(8, [&] {
         std::ofstream(dir() + "2024-03-09.csv", std::ios::app) << "22:08:00,1,A,T,,,,/m/c.mp3\n";
       }))
    EXPECT_TRUE(n == 2 || n == 3) << n;
  for (size_t n : together(8, [] {})) EXPECT_EQ(n, 3u);
  EXPECT_EQ(rows(), 3u);
}

TEST_F(HistoryRoutes, CrateExport) {
  EXPECT_EQ(api("POST", "/history/crate?day=2024-1-05"), std::make_pair(400, std::string()));
  EXPECT_EQ(api("POST", "/history/crate"), std::make_pair(400, std::string()));
  EXPECT_EQ(api("POST", "/history/crate?day=2024-01-05"),
            std::make_pair(200, std::string(R"({"error":"empty"})")));
  EXPECT_FALSE(std::filesystem::exists(core.dir.path + "/Music/_Serato_/Subcrates"));

  // "restart" says whether a Serato runs anywhere on the machine (another test's simulator,
  // say), so it is checked only for its type here.
  auto [status, body] = api("POST", "/history/crate?day=2024-03-09");
  EXPECT_EQ(status, 200);
  auto v = JS::parse(body);
  ASSERT_TRUE(v && (*v)["restart"] && (*v)["restart"]->boolean()) << body;
  EXPECT_EQ(body, JS(JS::Object{{"ok", true},
                               {"crate", "Sat 9 Mar 2024"},
                               {"tracks", 2},
                               {"restart", *(*v)["restart"]->boolean()}})
                      .text());
  EXPECT_TRUE(std::filesystem::exists(core.dir.path +
                                      "/Music/_Serato_/Subcrates/MAROVEK History%%Sat 9 Mar 2024.crate"));
  EXPECT_TRUE(core.waitFor("история: крейт «MAROVEK History / Sat 9 Mar 2024» — 2 треков", 5s))
      << core.output();
}

// The reply tells the app to restart Serato while Serato runs, so that it reads the new crate.
TEST_F(HistoryRoutes, CrateAsksForARestartWhileSeratoRuns) {
  const std::string exe = SeratoSim::install(core.dir.path);
  ASSERT_FALSE(exe.empty());
  SeratoSim sim;
  ASSERT_TRUE(sim.start(exe, core.dir.path));
  // The core looks for Serato's process every 3 s.
  std::pair<int, std::string> reply;
  EXPECT_TRUE(waitUntil(
      [&] {
        reply = api("POST", "/history/crate?day=2024-03-09");
        return reply.second.find(R"("restart":true)") != std::string::npos;
      },
      20s))
      << reply.second;
  EXPECT_EQ(reply, std::make_pair(200, std::string(R"({"ok":true,"crate":"Sat 9 Mar 2024","tracks":2,"restart":true})")));
  sim.quit();
}

}  // namespace
}  // namespace marovek::test

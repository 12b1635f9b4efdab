// The built core with a fake Serato: a control-interface question and a sort probe over the
// development routes.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "platform/Process.h"
#include "tests/peers/fake_serato/FakeSerato.h"
#include "tests/tools/core/program/CoreRun.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;

// Returns the body alone, so a refusal with an empty body and a failed call both give "".
std::string get(const std::string& path) {
  return Process::runTool("/usr/bin/curl", {"-s", "--max-time", "20", "-H", "Host: 127.0.0.1:47403",
                                            "http://127.0.0.1:47403" + path})
      .out;
}

TEST(AciE2E, QuestionAndSortProbeGoThroughSerato) {
  CoreRun run;
  run.start({}, {{"MAROVEK_REMOTE_SECRET", FakeSerato::TEST_KEY_HEX}});
  ASSERT_TRUE(run.waitFor("жду Serato на порту ", 10s)) << run.output();
  std::smatch m;
  // The matches in m point into this string, so it must be a named variable that outlives them.
  std::string out = run.output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(жду Serato на порту (\d+)\n)")));
  FakeSerato serato;
  ASSERT_TRUE(serato.connect(static_cast<uint16_t>(std::stoi(m[1]))));
  ASSERT_TRUE(serato.handshake()) << run.output();
  ASSERT_TRUE(serato.waitFor(
      [&] { return serato.indexOf("/Register/Status/ACI/library_prepare_tab").has_value(); }));
  // Serato's port opening says nothing about the HTTP one, so this waits for it too, up to 100
  // times 50 ms, or about 5 s.
  for (int i = 0; i < 100 && !run.listensOn(47403); ++i) std::this_thread::sleep_for(50ms);

  // The request stays open until Serato replies, and this thread plays Serato, so curl needs a
  // thread of its own.
  auto answer = std::async(std::launch::async, [] { return get("/aci?name=sort_by&deck=1"); });
  ASSERT_TRUE(serato.waitFor(
      [&] { return !serato.withAddress("/Register/Status/ACI/sort_by").empty(); }, 10s))
      << run.output();
  auto reg = serato.withAddress("/Register/Status/ACI/sort_by").front();
  // The reply repeats the arguments of the core's own registration and adds the value, here 3,
  // which must come back in the JSON.
  auto args = reg.args;
  args.push_back(int32_t{3});
  serato.send(OSCMessage("/Status/ACI/sort_by", args));
  EXPECT_EQ(answer.get(), R"({"name":"sort_by","value":3})");
  EXPECT_EQ(get("/aci?name=Sort"), "");

  // The sort probe goes to the paired session as it is.
  auto post = [](const std::string& path) {
    return Process::runTool("/usr/bin/curl",
                            {"-s", "--max-time", "10", "-X", "POST", "-H", "Host: 127.0.0.1:47403",
                             "http://127.0.0.1:47403" + path})
        .out;
  };
  // With "int" the value travels as an int32, without it as a float; the comparisons below tell 2
  // from 2.0f by type.
  EXPECT_EQ(post("/sortset?name=sort_by&v=2&int"), R"({"ok":true})");
  EXPECT_EQ(post("/sortset?name=sort_direction&v=1.5"), R"({"ok":true})");
  EXPECT_EQ(post("/sortset?name=other&v=1"), "");
  // The sort_direction probe was posted second, so its arrival is the signal to look at both
  // messages. Waiting also keeps front() from being called on an empty list.
  ASSERT_TRUE(
      serato.waitFor([&] { return !serato.withAddress("/Control/ACI/sort_direction").empty(); }));
  EXPECT_EQ(serato.withAddress("/Control/ACI/sort_by").front(),
            OSCMessage("/Control/ACI/sort_by", {int32_t{0}, int32_t{0}, int32_t{0}, int32_t{2}}));
  EXPECT_EQ(serato.withAddress("/Control/ACI/sort_direction").front(),
            OSCMessage("/Control/ACI/sort_direction", {int32_t{0}, int32_t{0}, int32_t{0}, 1.5f}));
  // The log prints the number with a decimal even for an integer, so only the "(int)" suffix shows
  // the type sent.
  EXPECT_TRUE(run.waitFor("SORT проба: sort_by = 2.0 (int)", 5s)) << run.output();
  EXPECT_TRUE(run.waitFor("SORT проба: sort_direction = 1.5", 5s));
}

}  // namespace
}  // namespace marovek::test

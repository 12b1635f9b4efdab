#include "tools/core/process/Child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Queue.h"

namespace marovek {
namespace {

using namespace std::chrono_literals;

const std::string TEST_CHILD = MAROVEK_BINARY_DIR "/bin/test_child";

// One run of the test child with the given commands, its messages and exit report collected.
struct ChildRun {
  std::shared_ptr<Child> child = Child::make(TEST_CHILD);
  std::vector<std::string> messages;
  std::vector<std::string> logs;
  std::optional<int> exit;
  std::vector<std::string> events;  // messages and the exit, in the order they came

  explicit ChildRun(const std::string& commands) {
    ::setenv("TEST_CHILD_COMMANDS", commands.c_str(), 1);
    child->onMessage = [this](const JS& o) {
      messages.push_back(o.text());
      events.push_back(o.text());
    };
    child->onExit = [this](int status) {
      exit = status;
      events.push_back("exit " + std::to_string(status));
    };
    child->log = [this](std::string_view line) { logs.emplace_back(line); };
  }
  bool start() { return child->start(); }
  bool until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    return Queue::runMainUntil(done, limit);
  }
  bool exited() {
    return until([this] { return exit.has_value(); });
  }
};

TEST(Child, CutsTheChildsWritesIntoObjectMessages) {
  ChildRun r(R"(raw "{\"a\":1}\n{\"b\":2}\n"
raw "{\"c\""
sleep 150
raw ":3}\n"
raw "[1]\n42\nnull\nplain words\n\n\"s\"\n{\"d\":4}\n"
exit 3)");
  ASSERT_TRUE(r.start());
  EXPECT_GT(r.child->pid(), 0);
  EXPECT_TRUE(r.child->connected());
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.messages,
            (std::vector<std::string>{R"({"a":1})", R"({"b":2})", R"({"c":3})", R"({"d":4})"}));
  EXPECT_EQ(r.exit, 3);
  EXPECT_FALSE(r.child->connected());
}

TEST(Child, ReportsExitStatusOrMinusTheSignal) {
  struct Case {
    const char* commands;
    int parentSignal;  // 0: none
    int status;
  } cases[] = {
      {"exit 0", 0, 0},
      {"exit 3", 0, 3},
      {"exit 255", 0, 255},
      {"signal 9", 0, -9},
      {"signal 15", 0, -15},
      {"sleep 60000", SIGKILL, -9},
      {"sleep 60000", SIGTERM, -15},
  };
  for (const auto& c : cases) {
    ChildRun r(c.commands);
    ASSERT_TRUE(r.start());
    if (c.parentSignal) r.child->kill(c.parentSignal);
    ASSERT_TRUE(r.exited()) << c.commands;
    EXPECT_EQ(r.exit, c.status) << c.commands;
  }
}

TEST(Child, LinesWrittenJustBeforeExitArriveBeforeTheExitReport) {
  for (int i = 0; i < 5; ++i) {
    ChildRun r(R"(raw "{\"x\":1}\n{\"x\":2}\n{\"last\":true}\n"
exit 7)");
    ASSERT_TRUE(r.start());
    // Not serving the queue meanwhile: the lines and the end of file come in one read pass.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.events,
              (std::vector<std::string>{R"({"x":1})", R"({"x":2})", R"({"last":true})", "exit 7"}));
  }
}

TEST(Child, ABurstLargerThanOneReadPassIsDeliveredWholeBeforeTheExit) {
  ChildRun r("lines 300 60000\nexit 4");
  ASSERT_TRUE(r.start());
  ASSERT_TRUE(r.exited());
  ASSERT_EQ(r.messages.size(), 300u);
  EXPECT_EQ(JS::parse(r.messages.back()).value()["i"]->number(), 299);
  EXPECT_EQ(r.events.back(), "exit 4");
}

TEST(Child, ChildSeesOnlyItsDescriptorsAndTheChannelEnvironment) {
  ::setenv("NODE_CHANNEL_FD", "7", 1);  // the child's own values replace ours
  ::setenv("NODE_CHANNEL_SERIALIZATION_MODE", "advanced", 1);
  ChildRun r("fds\nwait 1000");
  ::unsetenv("NODE_CHANNEL_FD");
  ::unsetenv("NODE_CHANNEL_SERIALIZATION_MODE");
  ASSERT_TRUE(r.start());
  ASSERT_TRUE(r.until([&] { return !r.messages.empty(); }));
  auto report = JS::parse(r.messages[0]);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["fds"]->text(), "[0,1,2,3]");
  EXPECT_EQ(*(*report)["stdin"]->string(), "/dev/null");
  EXPECT_EQ((*report)["env"]->text(),
            R"({"NODE_CHANNEL_FD":"3","NODE_CHANNEL_SERIALIZATION_MODE":"json"})");
  r.child->kill();
  ASSERT_TRUE(r.exited());
}

TEST(Child, SendsLinesTheChildReceives) {
  ChildRun r("echo");
  ASSERT_TRUE(r.start());
  r.child->send(JS::Object{{"init", JS::Object{{"ch", 13}}}});
  r.child->send(JS::Object{{"s", "line\nfeed"}});
  ASSERT_TRUE(r.until([&] { return r.messages.size() == 2; }));
  EXPECT_EQ(r.messages, (std::vector<std::string>{R"({"echo":{"init":{"ch":13}}})",
                                                  R"({"echo":{"s":"line\nfeed"}})"}));
  // Closing our end is the child's end of file: it exits 0, and later sends do nothing.
  r.child->closed();
  r.child->closed();
  r.child->send(JS::Object{{"after", 1}});
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.messages.size(), 2u);
}

TEST(Child, StartFailsForAMissingProgramAndKillIsHarmlessOutsideARun) {
  auto c = Child::make("/nonexistent/program");
  c->kill();  // before start: nothing to signal
  EXPECT_FALSE(c->start());
  EXPECT_FALSE(c->connected());
  EXPECT_EQ(c->pid(), 0);
  c->send(JS::Object{{"a", 1}});

  ChildRun r("exit 0");
  ASSERT_TRUE(r.start());
  ASSERT_TRUE(r.exited());
  r.child->kill(SIGKILL);  // already reaped: nothing is sent
  r.child->send(JS::Object{{"a", 1}});
}

TEST(Child, SendNeverBlocksOnAChildThatStopsReading) {
  ChildRun r("block 600000");  // reads nothing for the rest of the test
  ASSERT_TRUE(r.start());
  std::string big(1 << 20, 'z');
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 24; ++i) r.child->send(JS::Object{{"big", big}});
  // A send that waited for the child would wait for ten minutes; a loaded machine takes seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 90s);
  // The queue overflowed: the channel closes with a log line, and the child sees end of file.
  ASSERT_TRUE(r.until([&] { return !r.child->connected(); }));
  ASSERT_EQ(r.logs.size(), 1u);
  EXPECT_NE(r.logs[0].find("does not read"), std::string::npos) << r.logs[0];
  r.child->kill(SIGKILL);
  ASSERT_TRUE(r.exited());
}

TEST(Child, AQueuedLineReachesASlowChildWhole) {
  ChildRun r("block 300\necho");
  ASSERT_TRUE(r.start());
  std::string big(3 << 20, 'q');  // more than the socket holds: part of it waits in the queue
  r.child->send(JS::Object{{"big", big}});
  r.child->send(JS::Object{{"after", 1}});
  ASSERT_TRUE(r.until([&] { return r.messages.size() == 2; }));
  EXPECT_EQ(r.messages[0], R"({"echo":{"big":")" + big + "\"}}");
  EXPECT_EQ(r.messages[1], R"({"echo":{"after":1}})");
  EXPECT_TRUE(r.logs.empty());
  r.child->kill();
  ASSERT_TRUE(r.exited());
}

TEST(Child, AnOverLongLineClosesTheChannel) {
  ChildRun r("junk 17000000\nraw \"\\n{\\\"after\\\":1}\\n\"");
  ASSERT_TRUE(r.start());
  ASSERT_TRUE(r.exited());
  EXPECT_TRUE(r.messages.empty());
  ASSERT_EQ(r.logs.size(), 1u);
  EXPECT_NE(r.logs[0].find("longer than"), std::string::npos) << r.logs[0];
  EXPECT_EQ(r.exit, 0);
}

// The test child is the stand-in for the Link and the Bridge in later tests: its role habits
// and its record of what it received must hold.
TEST(Child, TestChildPlaysTheLinkAndTheBridge) {
  std::string record = ::testing::TempDir() + "child_record_" + std::to_string(::getpid());
  ::setenv("TEST_CHILD_RECORD", record.c_str(), 1);
  ::setenv("TEST_CHILD_ROLE", "bridge", 1);
  ChildRun bridge("on run send {\"step\":-1}");
  ASSERT_TRUE(bridge.start());  // the child takes its settings from our environment now
  ::unsetenv("TEST_CHILD_RECORD");
  ::setenv("TEST_CHILD_ROLE", "link", 1);
  ChildRun link("");
  ASSERT_TRUE(link.start());
  ::unsetenv("TEST_CHILD_ROLE");

  bridge.child->send(JS::Object{{"cmd", "NODE_HANDSHAKE"}});
  bridge.child->send(JS::Object{{"init", JS::Object{{"ch", 13}}}});
  bridge.child->send(JS::Object{{"run", false}});
  ASSERT_TRUE(bridge.until([&] { return !bridge.messages.empty() && !link.messages.empty(); }));
  EXPECT_EQ(bridge.messages, std::vector<std::string>{R"({"step":-1})"});
  EXPECT_EQ(link.messages[0], R"({"state":{"devices":[],"addresses":[],"connected":false}})");

  // End of the channel: both exit 0, as the real children do.
  bridge.child->closed();
  link.child->closed();
  ASSERT_TRUE(bridge.exited());
  ASSERT_TRUE(link.exited());
  EXPECT_EQ(bridge.exit, 0);
  EXPECT_EQ(link.exit, 0);
  std::ifstream in(record);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "{\"init\":{\"ch\":13}}\n{\"run\":false}\n");
  std::remove(record.c_str());
}

}  // namespace
}  // namespace marovek

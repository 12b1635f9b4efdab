/*
 * Tests Wifi at two levels. The WifiChildren fixture lets a test run fake Bridge and Link
 * processes that play scripts and record their input, then compare those records, the log and the
 * callbacks with what is expected. The plain Wifi tests start no child: they fill its state or
 * hand it Link messages directly and read the answers. Where children run, the script for a run
 * must be written before that run starts, the main queue must be run for a child's output or exit
 * to be seen, and a VirtualClock decides when a restart falls due.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Queue.h"
#include "platform/VirtualClock.h"
#include "shared/JS.h"
#include "tests/JsText.h"
#include "tests/tools/core/wifi/FakeChildren.h"
#include "tools/core/Wifi.h"
#include "tools/core/phone/Functions.h"
#include "tools/core/process/Child.h"

namespace marovek {
namespace {

using test::parseJs;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives each test its own folder of fake children and a Wifi that points at them but is not
// started, so a test can still write scripts, drop a path or set state before start().
class WifiChildren : public ::testing::Test {
 protected:
  void SetUp() override {
    wifi = std::make_shared<Wifi>();
    wifi->bridgePath = kids.wrapper("bridge");
    wifi->linkPath = kids.wrapper("link");
    wifi->log = [this](std::string_view l) { logs.emplace_back(l); };
  }
  void TearDown() override {
    wifi->stop();
    // Let the children take the signal before their files go.
    Queue::runMainUntil(
        [&] {
          // A child that was never started is null and counts as gone, so tests that run only one
          // child, or none, do not wait out the limit.
          auto b = wifi->bridge(), l = wifi->link();
          return (!b || !b->connected()) && (!l || !l->connected());
        },
        5s);
  }

  void script(const std::string& name, int run, const std::string& text) {
    kids.script(name, run, text);
  }
  std::vector<std::string> record(const std::string& name, int run) {
    return kids.record(name, run);
  }
  int runs(const std::string& name) { return kids.runs(name); }
  bool logged(const std::string& text) const {
    return std::find(logs.begin(), logs.end(), text) != logs.end();
  }
  size_t count(const std::string& text) const { return std::count(logs.begin(), logs.end(), text); }
  // Runs the main queue until the condition holds, for at most ten real seconds; the virtual clock
  // does not move meanwhile. The result says whether it held.
  bool until(const std::function<bool()>& done) { return Queue::runMainUntil(done, 10s); }

  test::FakeChildren kids;
  std::shared_ptr<Wifi> wifi;
  std::vector<std::string> logs;
};

TEST_F(WifiChildren, BridgeExitIsLoggedAndRestartedAfterOneSecondWithTheReplay) {
  VirtualClock clock;
  wifi->linkPath.reset();
  const JS seq = parseJs(R"({"tracks":[],"lastStep":16})");
  const JS roles = parseJs(R"({"APC":"deck1"})");
  const JS maps = parseJs(R"({"APC":{"bind":{"n:1:1":"play:0","n:1:2":"bogus"}}})");
  const JS allow = parseJs(R"([["10.0.0.2","00112233aabbccdd"]])");
  // Given before any Bridge runs: remembered, except the one-off key.
  wifi->toBridge({{"seq", seq}, {"roles", roles}});
  wifi->toBridge({{"maps", maps}, {"run", true}});
  wifi->setAllow(&allow);
  // Five lines are exactly the replay expected below, so the first Bridge exits only after it has
  // received all of it.
  script("bridge", 1, "wait 5\nexit 3\n");

  wifi->start();
  ASSERT_TRUE(until([&] { return logged("Wi-Fi мост остановился (3) — перезапускаю"); }));
  // One object per line, in this order. The maps go out resolved, and the one-off run key must not
  // appear.
  const std::vector<std::string> replay = {
      JS(JS::Object{{"init", Functions::bridgeInit()}}).text(),
      JS(JS::Object{{"seq", seq}}).text(),
      JS(JS::Object{{"roles", roles}}).text(),
      JS(JS::Object{{"maps", Functions::resolveMaps(maps)}}).text(),
      JS(JS::Object{{"allow", allow}}).text(),
  };
  EXPECT_EQ(record("bridge", 1), replay);
  EXPECT_TRUE(logged("Wi-Fi-связь: нет «MAROVEK Link»"));

  clock.advance(999ms);
  // The wrapper counts a run from its own process, so a restart that came too early needs some
  // real time to show. At 999 ms none may have happened; the next millisecond makes it due.
  Queue::runMainFor(100ms);
  EXPECT_EQ(runs("bridge"), 1);
  clock.advance(1ms);
  ASSERT_TRUE(until([&] { return record("bridge", 2).size() == replay.size(); }));
  EXPECT_EQ(record("bridge", 2), replay);
  // The start line names the kind of build, dev or release, so both are counted: one line for each
  // of the two runs.
  EXPECT_EQ(count("Wi-Fi мост: dev") + count("Wi-Fi мост: release"), 2u);

  // A later toBridge goes out as one line, keys in order, maps resolved.
  const JS maps2 = parseJs(R"({"X":{"bind":{"c:1:7":"crossfader"}}})");
  wifi->toBridge({{"roles", roles}, {"maps", maps2}});
  ASSERT_TRUE(until([&] { return record("bridge", 2).size() == replay.size() + 1; }));
  EXPECT_EQ(record("bridge", 2).back(),
            JS(JS::Object{{"roles", roles}, {"maps", Functions::resolveMaps(maps2)}}).text());
  // The remembered maps stay as they were given; only the line sent to the Bridge holds the
  // resolved form.
  EXPECT_EQ(wifi->mapsState->text(), maps2.text());
}

TEST_F(WifiChildren, KilledBridgeGivesTheNegatedSignal) {
  VirtualClock clock;
  wifi->linkPath.reset();
  // With no state set, the replay is just init and allow, hence two lines to wait for before the
  // signal.
  script("bridge", 1, "wait 2\nsignal 9\n");
  wifi->start();
  EXPECT_TRUE(until([&] { return logged("Wi-Fi мост остановился (-9) — перезапускаю"); }));
}

TEST_F(WifiChildren, LinkStateReachesTheBridgeAndItsExitWithdrawsAccess) {
  VirtualClock clock;
  // P1 is trusted and has a connection; P2 is neither. The fake Link leaves as soon as it is asked
  // to remove a phone, without answering.
  script("link", 1,
         "send {\"state\":{\"devices\":[{\"id\":\"P1\",\"trusted\":true,\"conn\":true,"
         "\"online\":true},{\"id\":\"P2\",\"trusted\":false,\"online\":true}],"
         "\"addresses\":[\"10.0.0.2\"],\"connected\":true},"
         "\"allow\":[[\"10.0.0.2\",\"00112233aabbccdd\"]]}\n"
         "on remove exit 0\n");
  std::vector<std::string> gone;
  wifi->onPhoneGone = [&](const std::string& id) { gone.push_back(id); };
  wifi->start();
  const std::string allowed = R"({"allow":[["10.0.0.2","00112233aabbccdd"]]})";
  ASSERT_TRUE(until([&] {
    auto r = record("bridge", 1);
    // Both effects of the Link's message are awaited: Wifi's own state, and the allow list passed
    // on as the Bridge's last line.
    return wifi->connected() && !r.empty() && r.back() == allowed;
  }));
  EXPECT_EQ(wifi->addresses(), std::vector<std::string>{"10.0.0.2"});

  const std::vector<uint8_t> msg = {0x7D, 'K', 'Q', 0x01};
  wifi->sendSysex(msg);
  // Sending to one phone needs its connection, and connecting is only for a phone not yet trusted,
  // so P1 and P2 give opposite answers.
  EXPECT_TRUE(wifi->sendTo("P1", msg));
  EXPECT_FALSE(wifi->sendTo("P2", msg));
  EXPECT_TRUE(wifi->connect("P2"));
  EXPECT_FALSE(wifi->connect("P1"));
  std::optional<std::string> removed;
  wifi->remove("P1",
               [&](const std::optional<std::string>& error) { removed = error.value_or("ok"); });

  ASSERT_TRUE(until([&] { return logged("Wi-Fi-связь остановилась (0) — перезапускаю"); }));
  // The Link went without answering the removal: whoever asked hears it may not hold.
  EXPECT_EQ(removed, "the Wi-Fi link stopped before it answered: the removal may not be on disk");
  // The bytes 7D 4B 51 01 are fUtRAQ== in Base64. The two refused calls left no line here.
  EXPECT_EQ(record("link", 1), (std::vector<std::string>{
                                   R"({"send":"fUtRAQ=="})",
                                   R"({"sendTo":["P1","fUtRAQ=="]})",
                                   R"({"connect":"P2"})",
                                   R"({"remove":"P1"})",
                               }));
  ASSERT_TRUE(until([&] { return record("bridge", 1).back() == R"({"allow":[]})"; }));
  EXPECT_FALSE(wifi->connected());
  EXPECT_TRUE(wifi->addresses().empty());
  // The devices stay listed after the Link goes, but none may still be shown as online.
  for (const auto& d : wifi->devices()) EXPECT_EQ(d["online"]->boolean(), false) << d.text();
  EXPECT_EQ(wifi->allowState.text(), "[]");
  // The admitted phone's connection went with the Link.
  EXPECT_EQ(gone, std::vector<std::string>{"P1"});
  // The earlier closure refers to the local vector, which is destroyed before TearDown stops the
  // Link.
  wifi->onPhoneGone = [](const std::string&) {};

  clock.advance(1s);
  ASSERT_TRUE(
      until([&] { return runs("link") == 2 && wifi->link() && wifi->link()->connected(); }));
  EXPECT_EQ(count("Wi-Fi-связь с телефонами: dev") + count("Wi-Fi-связь с телефонами: release"),
            2u);
  // The Link's restart must leave the running Bridge alone.
  EXPECT_EQ(runs("bridge"), 1);
}

// List messages go numbered, to all phones or to some, and count for each phone they go to
// until the Link says that phone took them; a phone that goes, or a Link that goes, takes its
// count with it.
TEST_F(WifiChildren, ListMessagesCountForEachPhoneUntilItTookThem) {
  VirtualClock clock;
  // Admitted and active phones are paced; one in standby is not.
  const std::string stateText =
      R"({"state":{"devices":[{"id":"a","conn":true,"online":true},)"
      R"({"id":"b","conn":true,"online":true},{"id":"s","conn":true,"online":false}],)"
      R"("addresses":[],"connected":true}})";
  // The same report is used twice: the fake Link sends it at the start, and the test later hands
  // it to Wifi directly.
  const JS state = parseJs(stateText);
  script("link", 1, "send " + stateText + "\non stop exit 0\n");
  int told = 0;
  wifi->onBulkRoom = [&] { ++told; };
  wifi->start();
  ASSERT_TRUE(until([&] { return wifi->bulkPhones().size() == 2; }));
  auto inFlight = [&] {
    std::map<std::string, size_t> out;
    // Turns bytes into whole chunks: 120 KiB grows by a third to 160 KiB in Base64, so each chunk
    // in flight adds one.
    for (const auto& p : wifi->bulkPhones()) out[p.id] = p.inFlight / (160 << 10);
    return out;
  };
  using Counts = std::map<std::string, size_t>;
  const std::vector<uint8_t> chunk(120 << 10, 'x');  // 160 KiB as Base64
  wifi->sendBulk(chunk);
  wifi->sendBulk(chunk);
  // With false the listed phones are the only ones addressed; with true they are the ones left
  // out. So a gets all four messages, and b only the first two.
  wifi->sendBulk(chunk, BulkTo{false, {"a"}});
  wifi->sendBulk(chunk, BulkTo{true, {"b"}});
  wifi->sendSysex(chunk);  // other messages do not count
  EXPECT_EQ(inFlight(), (Counts{{"a", 4}, {"b", 2}}));
  ASSERT_TRUE(until([&] { return record("link", 1).size() == 5u; }));
  const auto lines = record("link", 1);
  // The numbers run 1 to 4 over all list messages, whoever they go to, and are not kept per phone.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(parseJs(lines[i])["bulk"]->text(), std::to_string(i + 1));
  EXPECT_EQ(parseJs(lines[0])["to"], nullptr);
  EXPECT_EQ(parseJs(lines[0])["except"], nullptr);
  EXPECT_EQ(parseJs(lines[2])["to"]->text(), R"(["a"])");
  EXPECT_EQ(parseJs(lines[3])["except"]->text(), R"(["b"])");

  // Counting starts again here so that only the messages below are measured.
  told = 0;
  // An answer covers every number up to the one it names: a had 1 to 4 in flight, so taking 3
  // leaves one. The count of b does not change.
  wifi->linkMessage(parseJs(R"({"took":3,"from":"a"})"));
  EXPECT_EQ(told, 1);
  EXPECT_EQ(inFlight(), (Counts{{"a", 1}, {"b", 2}}));
  wifi->linkMessage(parseJs(R"({"took":3,"from":"a"})"));  // nothing new taken: nobody is told
  wifi->linkMessage(parseJs(R"({"took":4})"));             // nor by no phone
  EXPECT_EQ(told, 1);
  // A phone that went is not paced until the Link reports it again; its count is gone.
  wifi->linkMessage(parseJs(R"({"gone":"b"})"));
  EXPECT_EQ(inFlight(), (Counts{{"a", 1}}));
  wifi->linkMessage(state);
  // The repeated report brings b back at zero but must not reset a, which never went.
  EXPECT_EQ(inFlight(), (Counts{{"a", 1}, {"b", 0}}));
  // One admitted on a new connection starts afresh.
  wifi->sendBulk(chunk);
  // The send just before brought a to two and b to one; a new connection clears only the count of
  // the phone it names.
  wifi->linkMessage(parseJs(R"({"phone":1,"from":"a"})"));
  EXPECT_EQ(inFlight(), (Counts{{"a", 0}, {"b", 1}}));
  script("link", 2, "");
  wifi->link()->kill(SIGTERM);
  ASSERT_TRUE(until([&] { return wifi->bulkPhones().empty(); }));
}

TEST_F(WifiChildren, AfterStopNeitherChildIsRestarted) {
  VirtualClock clock;
  script("link", 1, "send {\"log\":\"link up\"}\n");
  wifi->start();
  // Waits until both children have shown they are running, the Link by its log line and the Bridge
  // by its two replay lines, so the stop meets live processes.
  ASSERT_TRUE(until([&] { return logged("link up") && record("bridge", 1).size() == 2; }));
  wifi->stop();
  ASSERT_TRUE(until([&] { return !wifi->bridge()->connected() && !wifi->link()->connected(); }));
  // Well past the one-second restart delay, so a restart that was still scheduled would have come
  // due.
  clock.advance(5s);
  Queue::runMainFor(200ms);
  EXPECT_EQ(runs("bridge"), 1);
  EXPECT_EQ(runs("link"), 1);
  for (const auto& l : logs) EXPECT_EQ(l.find("перезапускаю"), std::string::npos) << l;
}

// A child that went just before the stop has its restart pending: the stop cancels it too.
// The restart would be due within the clock's advance, which runs it on this thread: a new
// child, and its start line, would be there when the advance returns.
TEST_F(WifiChildren, AStopCancelsARestartAlreadyPending) {
  VirtualClock clock;
  script("link", 1, "exit 3\n");
  wifi->start();
  ASSERT_TRUE(until([&] { return logged("Wi-Fi-связь остановилась (3) — перезапускаю"); }));
  const auto link = wifi->link();
  // The exit line logged earlier starts with the same words as a start line, so only lines added
  // after this point are checked.
  const size_t before = logs.size();
  wifi->stop();
  ASSERT_TRUE(until([&] { return !wifi->bridge()->connected(); }));
  clock.advance(5s);
  // Comparing the objects shows a new Link at once, even before its process has added itself to
  // the run count.
  EXPECT_TRUE(wifi->link() == link) << "a new Link was started";
  for (size_t i = before; i < logs.size(); ++i)
    EXPECT_NE(logs[i].rfind("Wi-Fi-связь", 0), 0u) << logs[i];
  Queue::runMainFor(200ms);
  EXPECT_EQ(runs("link"), 1);
  EXPECT_EQ(runs("bridge"), 1);
}

TEST_F(WifiChildren, WithoutExecutablesNothingRunsButStateIsRemembered) {
  wifi->bridgePath.reset();
  wifi->linkPath.reset();
  wifi->start();
  wifi->toBridge({{"seq", JS(1)}, {"smc", JS(2)}, {"roles", JS(3)}, {"maps", JS(4)}});
  EXPECT_EQ(logs, (std::vector<std::string>{"Wi-Fi мост: нет «MAROVEK Bridge»",
                                            "Wi-Fi-связь: нет «MAROVEK Link»"}));
  // Each key was given a different number, so the joined text shows that every value landed in its
  // own state, smc included.
  EXPECT_EQ(wifi->seqState->text() + wifi->smcState->text() + wifi->rolesState->text() +
                wifi->mapsState->text(),
            "1234");
  EXPECT_FALSE(wifi->bridge());
  EXPECT_EQ(runs("bridge"), 0);
}

TEST_F(WifiChildren, AFailedStartIsLoggedAndNotRetried) {
  VirtualClock clock;
  // The paths are set but lead into a folder that does not exist, so this is a failed start rather
  // than a missing executable.
  wifi->bridgePath = kids.dir + "/gone/MAROVEK Bridge";
  wifi->linkPath = kids.dir + "/gone/MAROVEK Link";
  wifi->start();
  clock.advance(5s);
  Queue::runMainFor(100ms);
  // Comparing the whole log proves one line per child: a retry within the five seconds would have
  // added more. Only a child that ran and exited is restarted.
  EXPECT_EQ(logs,
            (std::vector<std::string>{"Wi-Fi мост не запустился", "Wi-Fi-связь не запустилась"}));
  EXPECT_FALSE(wifi->bridge());
  EXPECT_FALSE(wifi->link());
}

TEST(Wifi, LinkMessagesKeyByKey) {
  struct Case {
    std::string msg;
    std::string calls;  // what the closures saw, in order
  };
  // A message with several keys is handled as log, wave, phone, cmd, whatever order they were
  // written in. A cmd needs strict Base64: a space or missing padding drops it, while a sender
  // that is not text becomes an empty one. A wave number loses its fraction, so 1.9 gives 1, and
  // one too large for an int gives -1. For phone the key alone counts, even with null.
  const std::vector<Case> cases = {
      {R"({"cmd":"fQ==","from":"A1"})", "cmd 7d from A1;"},
      {R"({"cmd":"fQ=="})", "cmd 7d from ;"},
      {R"({"cmd":"fQ==","from":5})", "cmd 7d from ;"},
      {R"({"cmd":"f Q=="})", ""},
      {R"({"cmd":"fQ"})", ""},
      {R"({"cmd":7})", ""},
      {R"({"wave":2})", "wave 2;"},
      {R"({"wave":1.9})", "wave 1;"},
      {R"({"wave":1e300})", "wave -1;"},
      {R"({"wave":"2"})", ""},
      {R"({"phone":1})", "phone;"},
      {R"({"phone":null})", "phone;"},
      {R"({"log":"hello"})", "log hello;"},
      {R"({"log":3})", ""},
      {R"({"cmd":"fQ==","phone":1,"wave":0,"log":"x"})", "log x;wave 0;phone;cmd 7d from ;"},
      // A device admitted on a new connection, or gone with its last one, starts afresh.
      {R"({"phone":1,"from":"A1"})", "gone A1;phone;"},
      {R"({"gone":"A1"})", "gone A1;"},
      {R"({"gone":1})", ""},
  };
  for (const auto& c : cases) {
    auto wifi = std::make_shared<Wifi>();
    std::string calls;
    wifi->log = [&](std::string_view l) { calls += "log " + std::string(l) + ";"; };
    wifi->onWaveformRequest = [&](int d) { calls += "wave " + std::to_string(d) + ";"; };
    wifi->onPhoneConnected = [&] { calls += "phone;"; };
    wifi->onPhoneGone = [&](const std::string& id) { calls += "gone " + id + ";"; };
    wifi->onCommand = [&](const std::string& bytes, const std::string& from) {
      char hex[8];
      calls += "cmd";
      // The bytes are read as unsigned, so one of 0x80 or more still prints as two digits. A
      // space, two digits and the end mark take four of the eight places.
      for (unsigned char b : bytes) std::snprintf(hex, sizeof hex, " %02x", b), calls += hex;
      calls += " from " + from + ";";
    };
    wifi->linkMessage(parseJs(c.msg));
    EXPECT_EQ(calls, c.calls) << c.msg;
  }
}

TEST(Wifi, LinkStateShapes) {
  struct Case {
    std::string state;
    size_t devices;
    std::string addresses;
    bool connected;
  };
  // One wrong element voids its whole list: an object followed by 3 gives no devices, not one. The
  // number 1 does not count as connected.
  const std::vector<Case> cases = {
      {R"({"devices":[{"id":"a"},{"id":"b"}],"addresses":["1","2"],"connected":true})", 2, "1,2,",
       true},
      {R"({"devices":[{"id":"a"},3],"addresses":["1",2],"connected":1})", 0, "", false},
      {R"({"devices":{},"addresses":"1"})", 0, "", false},
      {R"({})", 0, "", false},
  };
  for (const auto& c : cases) {
    Wifi wifi;
    // Old values are put in first, so a case that expects nothing proves that the report cleared
    // them, also when it lacks the key.
    wifi.devicesState = {parseJs(R"({"id":"old"})")};
    wifi.addressesState = {"old"};
    wifi.connectedState = true;
    wifi.linkMessage(parseJs(R"({"state":)" + c.state + "}"));
    std::string addresses;
    for (const auto& a : wifi.addresses()) addresses += a + ",";
    EXPECT_EQ(wifi.devices().size(), c.devices) << c.state;
    EXPECT_EQ(addresses, c.addresses) << c.state;
    EXPECT_EQ(wifi.connected(), c.connected) << c.state;
  }
  // A state that is not an object leaves the last report alone.
  Wifi wifi;
  wifi.connectedState = true;
  wifi.linkMessage(parseJs(R"({"state":[1]})"));
  EXPECT_TRUE(wifi.connected());
}

TEST(Wifi, SendToAndConnectMatchTheRightDevice) {
  Wifi wifi;  // no Link runs: only the answers count
  // A stands here twice, first without a connection, so the search must not stop at the first
  // match on id.
  wifi.devicesState = {
      parseJs(R"({"id":"A","trusted":true,"conn":false})"),
      parseJs(R"({"id":"A","trusted":true,"conn":true})"),
      parseJs(R"({"id":"B","trusted":true,"conn":"true"})"),
      parseJs(R"({"id":"C","trusted":false})"),
      parseJs(R"({"id":"D","trusted":1})"),
      parseJs(R"({"id":"T","trusted":true})"),
      parseJs(R"({"id":5,"conn":true})"),
  };
  struct Case {
    std::string id;
    bool sendTo, connect;
  };
  // Only a real boolean true counts: B's text "true" is no connection, and D's trusted 1 still
  // lets it connect. T is trusted but not connected, so both calls refuse. The numeric id 5 does
  // not match the text "5", and Z is not listed.
  const std::vector<Case> cases = {
      {"A", true, false},  {"B", false, false}, {"C", false, true},  {"D", false, true},
      {"T", false, false}, {"5", false, false}, {"Z", false, false},
  };
  const std::vector<uint8_t> msg = {1, 2};
  for (const auto& c : cases) {
    EXPECT_EQ(wifi.sendTo(c.id, msg), c.sendTo) << c.id;
    EXPECT_EQ(wifi.connect(c.id), c.connect) << c.id;
  }
}

TEST(Wifi, AllowListIsConvertedAndAbsentMeansEmpty) {
  Wifi wifi;
  // Object keys come out sorted, so b, a is stored as a, b; the order of the list itself is kept.
  JS list = parseJs(R"([["1.2.3.4","tok"],{"b":1,"a":2}])");
  wifi.setAllow(&list);
  EXPECT_EQ(wifi.allowState.text(), R"([["1.2.3.4","tok"],{"a":2,"b":1}])");
  wifi.setAllow(nullptr);
  EXPECT_EQ(wifi.allowState.text(), "[]");
  // An allow value from the Link is stored whatever its type, here a plain number.
  wifi.linkMessage(parseJs(R"({"allow":5})"));
  EXPECT_EQ(wifi.allowState.text(), "5");
}

// The path in the environment variable is tried first, then a file of the given name beside the
// running executable.
TEST(Wifi, FindTakesTheFirstExecutableCandidate) {
  char tmpl[] = "/tmp/marovek-find-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string exe = dir + "/exe", plain = dir + "/plain";
  std::ofstream(exe) << "#!/bin/sh\n";
  std::ofstream(plain) << "#!/bin/sh\n";
  ::chmod(exe.c_str(), 0755);
  ::chmod(plain.c_str(), 0644);
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<std::string> found;
  };
  // The file without its execute bit is refused, and so is the folder, although a folder from
  // mkdtemp can be entered by its owner. No case finds a second candidate, because nothing beside
  // the test program has the name asked for.
  const std::vector<Case> cases = {
      {exe.c_str(), exe}, {plain.c_str(), std::nullopt}, {dir.c_str(), std::nullopt},
      {"", std::nullopt}, {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("MAROVEK_TEST_CHILD_PATH", c.value, 1);
    else
      ::unsetenv("MAROVEK_TEST_CHILD_PATH");
    EXPECT_EQ(Wifi::find("MAROVEK_TEST_CHILD_PATH", "no such child"), c.found)
        << (c.value ? c.value : "unset");
  }
  ::unsetenv("MAROVEK_TEST_CHILD_PATH");
  // The running executable's folder comes from the kernel: this test program's own.
  EXPECT_EQ(fs::equivalent(Wifi::exeDir(), MAROVEK_BINARY_DIR "/tests"), true);
  // With the variable unset the search falls to the program's own folder, where the test program
  // itself serves as the file to find.
  EXPECT_EQ(Wifi::find("MAROVEK_TEST_CHILD_PATH", "core_wifi_tests"),
            Wifi::exeDir() + "/core_wifi_tests");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace marovek

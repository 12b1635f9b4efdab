// The built core with a fake phone on the cable: adoption by the poll, deck state to the phone,
// the phone's commands to the core, the port name taken from the environment, and a JACK server
// that does not answer.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>

#include "shared/Base64.h"
#include "shared/JS.h"
#include "tests/TestJack.h"
#include "tests/tools/core/program/CoreRun.h"
#include "tests/tools/core/usb/FakePhone.h"

namespace marovek {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

// The decks whose deck-state messages are among `got` (SysEx frames).
std::set<int> decksIn(const std::vector<Bytes>& got) {
  std::set<int> decks;
  for (const auto& f : got) {
    if (f.size() < 6 || f[1] != 0x7D || f[2] != 'K' || f[3] != 'Q' || f[4] != 0x01) continue;
    auto text = Base64::decode(std::string(f.begin() + 5, f.end() - 1));
    if (!text) continue;
    auto js = JS::parse(*text);
    if (!js) continue;
    if (const JS* d = (*js)["d"]; d && d->number()) decks.insert(int(*d->number()));
  }
  return decks;
}

// Waits until deck-state messages of every deck reached the phone.
std::set<int> waitForDecks(FakePhone& phone, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  std::set<int> decks;
  while (Clock::now() < end && decks.size() < 4) {
    decks = decksIn(phone.wait(phone.now().size() + 1, 200ms));
  }
  return decks;
}

TEST(UsbCore, AdoptsAnIphoneWithinOnePollAndTalksWithIt) {
  CoreRun run;
  run.start();
  ASSERT_TRUE(run.waitFor("жду Serato", START_LIMIT)) << run.output();
  // The first poll ran at start without a phone; the next one must find it.
  FakePhone phone(unique("iPhone"));
  ASSERT_TRUE(phone.midi) << "no JACK server";
  const auto plugged = Clock::now();
  ASSERT_TRUE(run.waitFor("телефон подключён (порт «iPhone»)", 5s)) << run.output();
  EXPECT_LT(Clock::now() - plugged, 2s + 700ms) << "more than one poll";

  EXPECT_EQ(waitForDecks(phone, 5s), (std::set<int>{0, 1, 2, 3}));

  // A command longer than one list of packets comes back together and reaches the dispatcher:
  // a pattern edit whose payload is no pattern is logged.
  Bytes edit{0x7D, 'K', 'Q', 0x20};
  edit.resize(400, '!');
  ASSERT_TRUE(phone.play(framed(edit)));
  EXPECT_TRUE(run.waitFor("STEP SEQ: плохой паттерн", 5s)) << run.output();

  // Seen at the next poll (2 s), once the core's MIDI client has heard of the going: JACK's
  // notices run late on a loaded machine.
  phone.midi.reset();
  EXPECT_TRUE(run.waitFor("телефон отключился", 20s)) << run.output();
}

TEST(UsbCore, PhonePortPicksAnotherDevice) {
  FakePhone iphone(unique("iPhone"));
  FakePhone ipad(unique("iPad Pro"), unique("fake ipad"));
  ASSERT_TRUE(iphone.midi && ipad.midi) << "no JACK server";
  CoreRun run;
  run.start({}, {{"PHONE_PORT", "iPad"}});
  ASSERT_TRUE(run.waitFor("жду Serato", START_LIMIT)) << run.output();
  // The first poll may come before the core's MIDI client lists the ports, the next 2 s later;
  // the connection is a few requests to a JACK server a loaded machine keeps waiting.
  ASSERT_TRUE(run.waitFor("телефон подключён (порт «iPad»)", 20s)) << run.output();
  EXPECT_EQ(waitForDecks(ipad, 5s), (std::set<int>{0, 1, 2, 3}));
  EXPECT_TRUE(iphone.now().empty());
}

// GET /status as the app asks it, until it answers 200 or `limit` passed; its body, or none.
std::optional<std::string> statusWithin(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  do {
    auto [code, body] = api("GET", "/status");
    if (code == 200) return body;
    std::this_thread::sleep_for(100ms);
  } while (Clock::now() < end);
  return std::nullopt;
}

// A server stopped before the core starts: the core's API and Serato side come up as usual, and
// the cable and the MIDI features join once the server answers again.
TEST(UsbCore, AJackServerThatDoesNotAnswerHoldsBackOnlyTheCable) {
  FakePhone phone("iPhone");  // made while the server answers
  ASSERT_TRUE(phone.midi) << "no JACK server";
  TestJack server;
  ASSERT_TRUE(server.pause()) << "the test's JACK server was not found";
  CoreRun run;
  run.start({}, {{"PHONE_PORT", "iPhone"}});
  ASSERT_TRUE(run.waitFor("жду Serato", START_LIMIT)) << run.output();
  // Usually a second or two; generous for a loaded machine, far below "never".
  const auto status = statusWithin(30s);
  ASSERT_TRUE(status) << run.output();
  const auto js = JS::parse(*status);
  ASSERT_TRUE(js) << *status;
  EXPECT_TRUE(status->find("\"midi\":false") != std::string::npos) << *status;
  EXPECT_TRUE(run.waitFor("Wi-Fi мост", 10s)) << run.output();
  EXPECT_EQ(run.output().find("телефон подключён"), std::string::npos);

  server.resume();
  ASSERT_TRUE(run.waitFor("телефон подключён (порт «iPhone»)", 30s)) << run.output();
  EXPECT_EQ(waitForDecks(phone, 10s), (std::set<int>{0, 1, 2, 3}));
}

// The core asked to quit while its MIDI client still waits for a stopped server: it quits as
// usual, cleanly.
TEST(UsbCore, ACoreQuitsWhileItsMidiClientWaitsForTheServer) {
  TestJack server;
  ASSERT_TRUE(server.pause()) << "the test's JACK server was not found";
  CoreRun run;
  run.start({}, {{"PHONE_PORT", "iPhone"}});
  ASSERT_TRUE(run.waitFor("жду Serato", START_LIMIT)) << run.output();
  ASSERT_TRUE(statusWithin(30s)) << run.output();
  ASSERT_EQ(::kill(run.pid, SIGTERM), 0);
  const auto st = run.wait(10s);
  ASSERT_TRUE(st) << "the core did not quit" << run.output();
  EXPECT_EQ(st->value(), 0) << run.output();
  EXPECT_EQ(run.output().find("Sanitizer"), std::string::npos) << run.output();
}

}  // namespace
}  // namespace marovek

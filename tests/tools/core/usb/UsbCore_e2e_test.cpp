// The built core with a fake phone on the cable: adoption by the poll, deck state to the phone,
// the phone's commands to the core, and the port name taken from the environment.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "shared/Base64.h"
#include "shared/JS.h"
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
  ASSERT_TRUE(run.waitFor("жду Serato", 10s)) << run.output();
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

  phone.midi.reset();
  EXPECT_TRUE(run.waitFor("телефон отключился", 5s)) << run.output();
}

TEST(UsbCore, PhonePortPicksAnotherDevice) {
  FakePhone iphone(unique("iPhone"));
  FakePhone ipad(unique("iPad Pro"), unique("fake ipad"));
  ASSERT_TRUE(iphone.midi && ipad.midi) << "no JACK server";
  CoreRun run;
  run.start({}, {{"PHONE_PORT", "iPad"}});
  ASSERT_TRUE(run.waitFor("жду Serato", 10s)) << run.output();
  ASSERT_TRUE(run.waitFor("телефон подключён (порт «iPad»)", 5s)) << run.output();
  EXPECT_EQ(waitForDecks(ipad, 5s), (std::set<int>{0, 1, 2, 3}));
  EXPECT_TRUE(iphone.now().empty());
}

}  // namespace
}  // namespace marovek

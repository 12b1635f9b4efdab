/*
 * Checks how the sampler turns status values and the Serato preferences file into messages for the
 * phone. Values come in through onAci() or the core's status dispatch, names through readNames(),
 * and both end in a delayed message that the fixture collects in sent and states() decodes. The
 * delay runs on the virtual clock while the file is read in real time, so tests involving names
 * must move both forward.
 */
#include "tools/core/phone/Sampler.h"

#include <cmath>
#include <filesystem>
#include <limits>

#include "platform/Queue.h"
#include "shared/Base64.h"
#include "tests/tools/core/sampler/Fixture.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;

class SamplerTest : public CoreTest {
 protected:
  Sampler& sampler() { return *core->sampler; }
  // The sampler messages sent so far, as JSON text.
  std::vector<std::string> states() const {
    // Picks messages by their first byte and the type in byte 3; the rest, from byte 4, is Base64
    // of the JSON. The size check comes first so that neither index can run past a short message.
    std::vector<std::string> out;
    for (const auto& b : sent)
      if (b.size() > 4 && b[0] == 0x7D && b[3] == 0x04)
        out.push_back(*Base64::decode(std::string(b.begin() + 4, b.end())));
    return out;
  }
  // Writes below the test's own home folder. The dict text goes in unescaped, so a test can also
  // pass broken XML.
  void prefs(const std::string& dict) {
    std::filesystem::create_directories(home() + "/Library/Preferences");
    std::ofstream(home() + "/Library/Preferences/com.serato.seratodj.plist")
        << R"(<?xml version="1.0" encoding="UTF-8"?>)"
        << "\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        << "<plist version=\"1.0\"><dict>" << dict << "</dict></plist>\n";
  }
  // The preferences lie outside the support folder, so the base class would leave them for the
  // next test.
  void TearDown() override {
    std::filesystem::remove_all(home() + "/Library");
    CoreTest::TearDown();
  }
  // Waits for the preferences read and its hand-over to the main queue.
  void settle(size_t messages) {
    // Runs the real main queue and moves the virtual clock by 50 ms at each check, so the send
    // delay passes whenever the names arrive. On a timeout it just returns, and the caller's
    // checks fail.
    Queue::runMainUntil(
        [&] {
          clock.advance(50ms);
          return states().size() >= messages;
        },
        5s);
  }
  OSCArg f(float v) { return OSCArg(v); }
};

TEST_F(SamplerTest, BurstOfSlotValuesGivesOneMessageAfterTheLast) {
  // Ten values for eight slots: 8 and 9 overwrite slots 0 and 1, hence the 8,9,2 at the start of
  // lv.
  for (int i = 0; i < 10; ++i) {
    if (i) clock.advance(2ms);
    // Group 1, slot, 0, value: the status dispatch hands it to the sampler.
    core->status(OSCMessage("/Status/ACI/sample_player_slot_level",
                            {int32_t{1}, int32_t{i % 8}, int32_t{0}, int32_t{i}}));
  }
  // The values took 18 ms to arrive. Silence at 49 ms after the last one shows that each value
  // restarts the wait; counted from the first, the message would have gone out already.
  clock.advance(49ms);
  EXPECT_TRUE(states().empty());
  clock.advance(1ms);
  ASSERT_EQ(states().size(), 1u);
  EXPECT_EQ(states()[0], R"({"b":0,"n":["","","","","","","",""],)"
                         R"("lv":[8,9,2,3,4,5,6,7],"mu":[0,0,0,0,0,0,0,0],)"
                         R"("lp":[0,0,0,0,0,0,0,0],"pm":[0,0,0,0,0,0,0,0],"o":5})");
  OSCArg vol = 0.5f;
  // A value that belongs to no slot is passed with slot -1. vol was absent from the first message
  // and appears once it is known.
  sampler().onAci("sample_player_volume", -1, &vol);
  clock.advance(50ms);
  ASSERT_EQ(states().size(), 2u);
  EXPECT_NE(states()[1].find(R"("o":5,"vol":0.5})"), std::string::npos);
}

TEST_F(SamplerTest, ValuesOutsideTheTableOrTheSlotsChangeNothing) {
  struct Case {
    const char* name;
    int slot;
    OSCArg value;
  };
  const std::vector<Case> cases = {
      {"sample_player_slot_mute", 8, int32_t{1}},
      {"sample_player_slot_mute", -1, int32_t{1}},
      {"sample_player_slot_other", 0, int32_t{1}},
  };
  for (const auto& c : cases) sampler().onAci(c.name, c.slot, &c.value);
  clock.advance(100ms);
  EXPECT_TRUE(states().empty());
  OSCArg text = std::string("x");
  // Both names are known and 7 is the last slot, so these get past the checks above and it is the
  // text that cannot be used: mu stays 0 and o is NaN.
  sampler().onAci("sample_player_slot_mute", 7, &text);
  sampler().onAci("sample_player_master_output_select", -1, &text);
  EXPECT_EQ(sampler().mu[7], 0);
  EXPECT_TRUE(std::isnan(sampler().o));
}

TEST_F(SamplerTest, BankSelectionRoundsAndClamps) {
  struct Case {
    OSCArg value;
    int bank;
  };
  // Banks run from 0 to 3: fractions round to the nearest, 1.5 up to 2, and values beyond either
  // end, infinity included, stop at the limit. Numeric text counts as its number.
  const std::vector<Case> cases = {
      {2.6f, 3},
      {int32_t{7}, 3},
      {-1.0f, 0},
      {std::string(""), 0},
      {1.5f, 2},
      {std::numeric_limits<float>::infinity(), 3},
      {std::string("1"), 1},
  };
  for (const auto& c : cases) {
    sampler().onAci("sample_player_bank_select", -1, &c.value);
    EXPECT_EQ(sampler().b, c.bank);
  }
}

TEST_F(SamplerTest, NamesComeFromThePreferencesFileAsStored) {
  // A name is the part after the last slash without its final extension, so Kick.01.wav keeps the
  // .01, and a path ending in a slash or a bare .hidden gives nothing. For a repeated key the
  // later value wins. Keys of bank 1 and of slot 12 must not show up in bank 0.
  prefs(R"(<key>sample_player_slot_load_0_0</key><string>/Samples/Kick.01.wav</string>)"
        R"(<key>sample_player_slot_load_0_1</key><string>Snare</string>)"
        R"(<key>sample_player_slot_load_0_2</key><string>/x/Вокал "hey" \n.aiff</string>)"
        R"(<key>sample_player_slot_load_0_3</key><string>/x/dir/</string>)"
        R"(<key>sample_player_slot_load_0_4</key><string>/x/.hidden</string>)"
        R"(<key>sample_player_slot_load_0_5</key><string>/x/old.wav</string>)"
        R"(<key>sample_player_slot_load_0_5</key><string>/x/new.wav</string>)"
        R"(<key>sample_player_slot_load_1_0</key><string>/x/Bank B.mp3</string>)"
        R"(<key>sample_player_slot_load_0_12</key><string>/x/no.wav</string>)");
  sampler().readNames();
  settle(1);
  ASSERT_EQ(states().size(), 1u);
  EXPECT_EQ(sampler().n, (std::vector<std::string>{"Kick.01", "Snare", R"(Вокал "hey" \n)", "", "",
                                                   "new", "", ""}));
  EXPECT_NE(states()[0].find(R"("n":["Kick.01","Snare","Вокал \"hey\" \\n","","","new","","")"),
            std::string::npos);

  // A bank change reads the file again; the same bank again does nothing.
  OSCArg one = int32_t{1};
  sampler().onAci("sample_player_bank_select", -1, &one);
  settle(2);
  EXPECT_EQ(sampler().n[0], "Bank B");
  sampler().onAci("sample_player_bank_select", -1, &one);
  // settle() would wait for a message that must not come, so real time and then the send delay are
  // let pass by hand.
  Queue::runMainFor(100ms);
  clock.advance(100ms);
  EXPECT_EQ(states().size(), 2u);
}

TEST_F(SamplerTest, MissingOrBrokenPreferencesLeaveTheNames) {
  sampler().files = {{"0_0", "/a/Keep.wav"}};
  // The missing file has to come first, because the broken one stays in place until TearDown.
  for (const char* dict : {"", "<key>broken"}) {
    if (*dict) prefs(dict);
    sampler().readNames();
    Queue::runMainFor(200ms);
    clock.advance(100ms);
    EXPECT_TRUE(states().empty());
    EXPECT_EQ(sampler().files.size(), 1u);
  }
}

}  // namespace
}  // namespace marovek::test

/*
 * Drives the controller set-up sheet against a fake core and checks what it captures, shows and
 * saves. Messages recorded with touch() reach the sheet through its poll, and the step it is on
 * when they arrive decides whether they count as pads, as the keyboard's channel or as knobs, so a
 * test polls before it moves on. The last step turns the captures into one map and, for a few
 * pads, a role, which go out as separate requests. Two tests fill the sheet's state or feed it
 * events directly instead of polling.
 */
#include "tools/app/controllers/SetupWizard.h"

#include <QLabel>
#include <QPushButton>
#include <QtTest/QTest>
#include <algorithm>

#include "tests/tools/app/controllers/LearnFixture.h"

namespace marovek::app::test {
namespace {

class WizardTest : public LearnTest {
 protected:
  // Leaves "Dev" without a map and channels 12 to 15 as the ones Serato listens to, which the
  // warning texts below depend on. A test that needs an earlier map adds it itself.
  void SetUp() override { load(); }
  // Waits for the first poll step, which passes over what the core already holds. A message
  // touched before this returns could be taken for one of those and never be captured.
  void open(SetupWizard& w) {
    w.show();
    ASSERT_TRUE(until([&] { return w.poll.completed() >= 1; }));
  }
  // Returns once a whole step has run and its reply is handled, so messages touched before the
  // call have been judged by the sheet's current step.
  void poll(SetupWizard& view) { turn(SetupWizard::PAUSE, view.poll); }
  // Pads on channel `ch` as notes from 36.
  static std::vector<std::vector<int64_t>> notes(int n, int ch = 1, int from = 36) {
    // Channels count from 1 but the status byte holds them from 0: channel 1 gives 0x90, channel
    // 10 gives 0x99. The velocity must stay above 0, since a note of velocity 0 is a release.
    std::vector<std::vector<int64_t>> out;
    for (int i = 0; i < n; ++i) out.push_back({0x90 + ch - 1, from + i, 100});
    return out;
  }
  static std::vector<std::vector<int64_t>> ccs(int n, int ch = 1, int from = 20) {
    std::vector<std::vector<int64_t>> out;
    for (int i = 0; i < n; ++i) out.push_back({0xB0 + ch - 1, from + i, 64});
    return out;
  }
};

TEST_F(WizardTest, CapturesByStepAndSavesTheBindingsInOrder) {
  touch(notes(3, 1, 100));  // held before: skipped
  int doneCalls = 0;
  SetupWizard w(store, "Dev", [&] { ++doneCalls; });
  open(w);
  // The three held notes move the count on without being captured, which is why the button still
  // offers Skip.
  EXPECT_EQ(w.seen, 3);
  EXPECT_EQ(w.nextButton->text(), "Skip");
  // Pads: notes and CCs alike, each once; releases add nothing; 20 pads in all.
  auto pads = notes(19);
  pads.push_back({0xB0, 5, 127});                // a pad that sends control changes
  pads.push_back({0x90, 36, 100});               // the same pad again
  pads.push_back({0x80, 37, 0});                 // a release
  pads.push_back({0x90, 38, 0});                 // velocity 0
  // 23 messages make 20 pads: notes 36 to 54 are 19 and control change 5 is one more, while the
  // last three add nothing.
  touch(pads);
  poll(w);
  EXPECT_TRUE(until([&] { return w.pads.size() == 20; }));
  EXPECT_EQ(w.countLabel->text(), "20 pads");
  EXPECT_EQ(w.nextButton->text(), "Next");
  w.next();
  // Keys: a pad's note, control changes ignored; the last channel wins.
  touch({{0x90, 36, 100}, {0xB2, 1, 1}, {0x92, 60, 1}, {0x94, 61, 1}});
  // 0x92 sets channel 3, then 0x94 replaces it with channel 5.
  poll(w);
  EXPECT_TRUE(until([&] { return w.keysCh == 5; }));
  EXPECT_EQ(w.countLabel->text(), "Keys on channel 5");
  w.next();
  // Knobs: a pad's CC, notes, a knob turned again ignored; 15 knobs.
  auto knobs = ccs(15);
  knobs.insert(knobs.begin() + 3, {0xB0, 5, 1});
  knobs.push_back({0xB0, 20, 3});
  knobs.push_back({0x91, 70, 100});
  touch(knobs);
  poll(w);
  // seen counts ignored messages too: 3 held, 23 in the pads step, 4 in the keys step and 18 here
  // make 48. Waiting for it shows that the ignored ones were read, not merely late.
  EXPECT_TRUE(until([&] { return w.knobs.size() == 15u && w.seen == 3 + 23 + 4 + 18; }));
  w.next();
  EXPECT_EQ(w.step, 3);
  EXPECT_EQ(w.nextButton->text(), "Save");
  EXPECT_EQ(w.instructionLabel->text().toStdString(),
            "\u2022 20 pads \u2014 like the phone screen\n\u2022 Keys (channel 5) \u2014 Zozuv "
            "Ozaz\n\u2022 15 knobs \u2014 STEM EQ and FX depth\n\nAnything else \u2014 with Learn.");
  // Events keep coming on Ready and change nothing.
  touch(ccs(2, 1, 90));
  poll(w);
  EXPECT_TRUE(until([&] { return w.seen == 50; }));
  EXPECT_EQ(w.knobs.size(), 15u);
  w.next();
  // The sheet closes once the core has kept the map.
  ASSERT_TRUE(until([&] { return doneCalls == 1; }));

  ASSERT_TRUE(until([&] { return maps().size() == 1; }));
  auto map = ControllerMap{};
  // Only the first 16 of the 20 pads get a place in the grid, in the order they were pressed:
  // notes 36 to 51. Notes 52 to 54 and control change 5 stay unbound.
  for (int i = 0; i < 16; ++i)
    map.bind["n:1:" + std::to_string(36 + i)] = "grid:" + std::to_string(i);
  const auto& ids = SetupWizard::KNOB_FUNCTIONS();
  EXPECT_EQ(ids, (std::vector<std::string>{"stemGain:0:0", "stemGain:0:1", "stemGain:0:2",
                                           "stemGain:0:3", "stemGain:1:0", "stemGain:1:1",
                                           "stemGain:1:2", "stemGain:1:3", "fxDepth:0:0",
                                           "fxDepth:0:1", "fxDepth:0:2", "fxDepth:1:0",
                                           "fxDepth:1:1", "fxDepth:1:2"}));
  // There are 14 functions for 15 knobs, so the last knob, control change 34, is left out.
  for (size_t i = 0; i < 14; ++i) map.bind["c:1:" + std::to_string(20 + i)] = ids[i];
  map.keys = ControllerMap::Keys{5};
  // Comparing the whole body also catches a binding too many.
  EXPECT_EQ(maps()[0], map.text());
  EXPECT_EQ(store.maps().at("Dev"), map);
  EXPECT_TRUE(api.requests("/controllers/role").empty());  // more than 8 pads
}

TEST_F(WizardTest, SummaryRoleAndWarningTable) {
  struct Case {
    int pads, padCh;
    std::optional<int> keys;
    int knobs, knobCh;
    std::string summary, warning;
    bool role;
  };
  const std::string w12_13 =
      "Serato itself listens to MIDI channel 12, 13 \u2014 those controls would fire twice. In "
      "the controller's own editor (Akai Program Editor, Novation Components, Arturia MIDI "
      "Control Center\u2026) move it to another channel, then run Set Up again.";
  // The rows sit on the limits: 8 pads still take the DECK 1 role and 9 do not, and the ninth knob
  // is the first to reach FX depth because eight stem gains come before it. In the first row
  // channel 13 is used by both pads and keys, yet the warning names it once.
  const std::vector<Case> cases = {
      {8, 13, 13, 1, 12,
       "\u2022 8 pads \u2014 like the phone screen (DECK 1; change below the card)\n\u2022 Keys "
       "(channel 13) \u2014 Zozuv Ozaz\n\u2022 1 knobs \u2014 STEM EQ\n\nAnything else \u2014 "
       "with Learn.",
       w12_13, true},
      {9, 1, 3, 8, 2,
       "\u2022 9 pads \u2014 like the phone screen\n\u2022 Keys (channel 3) \u2014 Zozuv Ozaz\n"
       "\u2022 8 knobs \u2014 STEM EQ\n\nAnything else \u2014 with Learn.",
       "", false},
      {0, 1, 7, 9, 1,
       "\u2022 Keys (channel 7) \u2014 Zozuv Ozaz\n\u2022 9 knobs \u2014 STEM EQ and FX depth\n\n"
       "Anything else \u2014 with Learn.",
       "", false},
      {1, 1, std::nullopt, 0, 1,
       "\u2022 1 pads \u2014 like the phone screen (DECK 1; change below the card)\n\nAnything "
       "else \u2014 with Learn.",
       "", true},
  };
  for (const auto& c : cases) {
    SetupWizard w(store, "Dev", [] {});
    for (int i = 0; i < c.pads; ++i) w.pads.push_back("n:" + std::to_string(c.padCh) + ":" + std::to_string(i));
    w.keysCh = c.keys;
    for (int i = 0; i < c.knobs; ++i) w.knobs.push_back("c:" + std::to_string(c.knobCh) + ":" + std::to_string(100 + i));
    w.step = 3;
    EXPECT_EQ(w.summary(), c.summary) << c.pads;
    EXPECT_EQ(w.warning(), c.warning) << c.pads;
    api.clear();
    w.save();
    EXPECT_TRUE(until([&] {
      return count("/controllers/map") == 1 && count("/controllers/role") == (c.role ? 1u : 0u);
    })) << c.pads;
    // Where no role is expected the wait above ends as soon as the map arrives, so this leaves
    // time for an unwanted role request to show up.
    Queue::runMainFor(50ms);
    EXPECT_EQ(count("/controllers/role"), c.role ? 1u : 0u) << c.pads;
  }
}

TEST_F(WizardTest, NothingCapturedWritesNothingAndCancelToo) {
  // An existing binding, so that a write by either sheet would be visible in the store.
  store.save("Dev", ControllerMap{{{"n:1:1", "play:0"}}, std::nullopt});
  // The set-up's own save must have reached the fake core before the record is cleared, or it
  // would count as the wizard's.
  ASSERT_TRUE(until([&] { return count("/controllers/map") == 1; }));
  api.clear();
  int doneCalls = 0;
  {
    SetupWizard w(store, "Dev", [&] { ++doneCalls; });
    open(w);
    // Four Returns: Skip, Skip, Skip, Save.
    for (int i = 0; i < 4; ++i) QTest::keyClick(&w, Qt::Key_Return);
    EXPECT_EQ(doneCalls, 1);
    EXPECT_EQ(w.instructionLabel->text().toStdString(),
              "Nothing was touched \u2014 use Learn instead.");
    // Hiding sends the second learn request, the one with an empty name that ends the learning.
    w.hide();
    ASSERT_TRUE(until([&] { return count("/controllers/learn") == 2; }));
  }
  {
    SetupWizard w(store, "Dev", [&] { ++doneCalls; });
    open(w);
    touch(notes(4));
    poll(w);
    // Leaves the pads step with four pads captured, so Cancel has something to discard.
    w.next();
    QTest::mouseClick(w.cancelButton, Qt::LeftButton);
    EXPECT_EQ(doneCalls, 2);
  }
  Queue::runMainFor(200ms);
  EXPECT_TRUE(api.requests("/controllers/map").empty());
  EXPECT_TRUE(api.requests("/controllers/role").empty());
  EXPECT_EQ(store.maps().at("Dev").bind.size(), 1u);
  // Each sheet started and stopped the learning; no poll after it went.
  ASSERT_TRUE(until([&] { return count("/controllers/learn") == 4; }));
  auto learns = targets("/controllers/learn");
  // The order in which the requests arrive is not fixed, so they are compared sorted.
  std::sort(learns.begin(), learns.end());
  EXPECT_EQ(learns, (std::vector<std::string>{"/controllers/learn?name=", "/controllers/learn?name=",
                                              "/controllers/learn?name=Dev",
                                              "/controllers/learn?name=Dev"}));
  expectSilent("/controllers/events");
}

TEST_F(WizardTest, OnlyAKeyboardSavesAnEmptyBindWithTheChannel) {
  SetupWizard w(store, "Dev", [] {});
  w.step = 1;
  // 0x93 is channel 4. The second message has only two bytes: it counts as seen but must not
  // change the channel to 1.
  w.handle({{1, {0x93, 60, 20}}, {2, {0x90, 61}}});
  EXPECT_EQ(w.seen, 2);
  w.step = 3;
  w.save();
  // Checked without waiting, as the store shows a saved map before the core has answered.
  EXPECT_EQ(store.maps().at("Dev"), (ControllerMap{{}, ControllerMap::Keys{4}}));
}

TEST_F(WizardTest, ASaveTheCoreRefusesKeepsTheSheetAndSaysWhy) {
  load(R"({"Dev":{"bind":{"n:1:1":"play:0"}}})");
  const ControllerMap old{{{"n:1:1", "play:0"}}, std::nullopt};
  struct Case {
    bool mapKept, roleKept;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {false, true, "Not saved: No space left on device"},
      {true, false, "Bindings saved, but the pads are not on DECK 1: No space left on device"},
  };
  for (const auto& c : cases) {
    if (c.mapKept)
      api.accept("/controllers/map");
    else
      api.refuse("/controllers/map", "No space left on device");
    if (c.roleKept)
      api.accept("/controllers/role");
    else
      api.refuse("/controllers/role", "No space left on device");
    int doneCalls = 0;
    SetupWizard w(store, "Dev", [&] { ++doneCalls; });
    open(w);
    // The fake core keeps its messages between cases, so in the second case the first four are
    // passed over on opening and these arrive as events 5 to 8.
    touch(notes(4));
    poll(w);
    ASSERT_TRUE(until([&] { return w.pads.size() == 4; }));
    for (int i = 0; i < 4; ++i) QTest::keyClick(&w, Qt::Key_Return);  // Next, Skip, Skip, Save
    ASSERT_TRUE(until([&] { return w.failure.has_value(); })) << c.failure;
    EXPECT_EQ(w.failureLabel->text().toStdString(), c.failure);
    EXPECT_TRUE(w.failureLabel->isVisibleTo(&w));
    EXPECT_EQ(doneCalls, 0);
    EXPECT_TRUE(w.nextButton->isEnabled());
    EXPECT_EQ(w.nextButton->text(), "Save");
    // The store shows what the core holds.
    if (!c.mapKept) {
      EXPECT_EQ(store.maps().at("Dev"), old);
    }
    // Map and role succeed or fail independently: a refused map does not hold back the role.
    EXPECT_EQ(store.roles().count("Dev"), c.roleKept ? 1u : 0u);

    // Kept on a second press: the sheet closes.
    api.accept("/controllers/map");
    api.accept("/controllers/role");
    QTest::keyClick(&w, Qt::Key_Return);
    ASSERT_TRUE(until([&] { return doneCalls == 1; })) << c.failure;
    EXPECT_EQ(store.roles().at("Dev"), "deck1");
    // The new map replaces the old one whole; had they been merged, n:1:1 would make it five.
    EXPECT_EQ(store.maps().at("Dev").bind.size(), 4u);
    w.hide();
    int reset = 0;
    // The next case starts from the same state: the role "screen" leaves no entry in roles(), and
    // the old map is back. Both replies are awaited because the next case changes what the core
    // accepts.
    store.setRole("Dev", "screen", [&](const std::optional<std::string>&) { ++reset; });
    store.save("Dev", old, [&](const std::optional<std::string>&) { ++reset; });
    ASSERT_TRUE(until([&] { return reset == 2; }));
  }
}

}  // namespace
}  // namespace marovek::app::test

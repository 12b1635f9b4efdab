/*
 * Runs the whole pad runtime against made-up ports and a virtual clock and checks what leaves it:
 * Serato messages, events, logs and LED bytes. A test usually adds ports, starts the runtime,
 * gives it a table or maps, plays controller messages and reads the recorders. Ports added before
 * the start are opened by it; later ones need a tick of 2 s for the next scan, or a change notice.
 * The take functions empty what they return, so the first painting is often taken and dropped
 * before the part under test. The cases go from opening and closing through LEDs and input to
 * learned controllers.
 */
#include <cmath>

#include "tests/bridge/PadsFixture.h"

namespace marovek::bridge::test {
namespace {

using B = Bytes;

JS rgb(int r, int g, int b) { return JS::Array{r, g, b}; }

// A table with every cell the same colour and no actions, changed where asked.
JS table(JS::Array c = {}, JS::Array a = {}, JS::Object more = {}) {
  // Short arrays are filled up: missing cells are black and missing actions null, so a test names
  // only the cells it cares about.
  c.resize(16, rgb(0, 0, 0));
  a.resize(16, JS());
  JS::Object t{{"c", c}, {"a", a}};
  // Further keys of the table, such as "D" for the deck views or "pm" for the MPK pads, are added
  // as given.
  for (auto& p : more) t.push_back(p);
  return t;
}

B smcAck() { return {0xF0, 0x00, 0x32, 0x01, 0x08, 0xF7}; }

// --- opening and closing

TEST_F(PadsTest, EachProfileOpensWithinOneScanAndClosesWhenItsPortGoes) {
  start();
  auto smc = addSmc();
  // Without answers the SMC-PAD would stay at its first cell and go on repeating it.
  ackSmc(smc);
  auto jp = addJp();
  addMpk();
  auto lp = addLaunchpad();
  auto apc = addApc();
  tick(2s);
  EXPECT_EQ(logs, (std::vector<std::string>{"SMC-PAD Pocket подключён", "JP-Mini подключён",
                                            "MPK mini 3 подключён",
                                            "Launchpad Mini MK3 подключён",
                                            "APC mini mk2 подключён"}));
  EXPECT_EQ(pads->connected(), (std::vector<std::string>{"SMC-PAD Pocket", "JP-Mini",
                                                         "MPK mini 3", "Launchpad Mini MK3",
                                                         "APC mini mk2"}));
  // The mode messages come before any LED message.
  auto l = ports->take(lp.second);
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l[0], (B{0xF0, 0x00, 0x20, 0x29, 0x02, 0x0D, 0x0E, 0x01, 0xF7}));
  auto a = ports->take(apc.second);
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a[0], (B{0xF0, 0x47, 0x7F, 0x4F, 0x60, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0xF7}));
  // Both sources are opened: the pads play on Master and the LED answers come from Private.
  EXPECT_EQ(ports->listening(smc.master), 1u);
  EXPECT_EQ(ports->listening(smc.privSrc), 1u);

  logs.clear();
  ports->remove(jp.first);
  // Only the LED destination goes here, and for the JP-Mini only the source. Losing either one
  // closes the controller.
  ports->remove(smc.privDst);
  tick(2s);
  // The closing follows the order of the profiles, not the order of removal.
  EXPECT_EQ(logs, (std::vector<std::string>{"SMC-PAD Pocket отключён", "JP-Mini отключён"}));
  EXPECT_EQ(ports->listening(smc.master), 0u);
  EXPECT_EQ(ports->listening(smc.privSrc), 0u);
  EXPECT_EQ(pads->connected(),
            (std::vector<std::string>{"MPK mini 3", "Launchpad Mini MK3", "APC mini mk2"}));
}

// A change of the ports is looked at at once, not at the next scan: a server that goes and
// comes back between two scans closes the controllers and opens them again, painted anew (what
// was sent to them meanwhile was lost).
TEST_F(PadsTest, AServerGoneAndBackBetweenTwoScansOpensTheControllersAgain) {
  start();
  auto lp = addLaunchpad();
  tick(2s);
  ASSERT_EQ(logs, std::vector<std::string>{"Launchpad Mini MK3 подключён"});
  const auto painted = ports->take(lp.second);
  ASSERT_FALSE(painted.empty());
  // The same entries, refs included, are put back later, so a scan after the return would find
  // nothing different. Only the notice in between shows that the server was gone.
  const auto srcs = ports->srcs, dsts = ports->dsts;
  ports->srcs.clear();
  ports->dsts.clear();
  ports->changed();
  // Drained without moving the clock, so no scan timer can be what closes the controller.
  drain();
  EXPECT_TRUE(pads->connected().empty());
  ports->srcs = srcs;
  ports->dsts = dsts;
  ports->changed();
  drain();
  EXPECT_EQ(logs, (std::vector<std::string>{"Launchpad Mini MK3 подключён",
                                            "Launchpad Mini MK3 отключён",
                                            "Launchpad Mini MK3 подключён"}));
  EXPECT_EQ(ports->listening(lp.first), 1u);
  // The comparison covers everything sent at the first opening: the mode message comes again, and
  // each cell is sent again although its colour has not changed.
  EXPECT_EQ(ports->take(lp.second), painted);
}

TEST_F(PadsTest, WhatOpensNothing) {
  start();
  ports->source("APC mini mk2 Notes");
  ports->destination("APC mini mk2 Notes");
  ports->source("apc MINI MK2 notes");
  // An SMC-PAD whose LED port gives no answers back cannot be painted: not opened.
  ports->source("SMC-PAD Pocket-Master");
  // The destination is there, but no Private source to carry the acknowledgements that painting
  // waits for.
  ports->destination("SMC-PAD Pocket-Private");
  // A JP-Mini without its LED destination.
  ports->source("JP-Mini Port 1");
  tick(2s);
  EXPECT_TRUE(logs.empty());
  EXPECT_TRUE(pads->connected().empty());
}

TEST_F(PadsTest, InputsListEachNameOnceAndNeverOurOwn) {
  ports->source("Keys out");
  ports->source("MAROVEK WiFi");
  ports->source("Keys out");
  ports->source("Drum out");
  start();
  ASSERT_EQ(inputs.size(), 1u);
  // The first appearance of a name fixes its place in the list.
  EXPECT_EQ(inputs[0], (std::vector<std::string>{"Keys out", "Drum out"}));
  tick(2s);
  EXPECT_EQ(inputs.size(), 1u);  // unchanged: not reported again
}

TEST_F(PadsTest, ClosingReleasesHeldPadsAndShift) {
  auto [in, out] = addJp();
  start();
  JS::Array a(16);
  // "d" lists the messages of the press and "u" those of the release, "e" names the event, and "f"
  // marks a pad that lights white while held.
  a[0] = JS::Object{{"f", 1}, {"d", JS::Array{JS::Array{0x9C, 1, 127}}},
                    {"u", JS::Array{JS::Array{0x9C, 1, 0}}}, {"e", "fx"}};
  pads->setTable(table({}, a));
  tick(1s);
  play(in, {0x9F, 102, 100});
  EXPECT_EQ(takeSerato(), (std::vector<B>{{0x9C, 1, 127}}));
  // The port goes while the pad is down, so no note-off can come from the controller. The close
  // has to play the "u" messages and the "up" event, or the note would hang in Serato.
  ports->remove(in);
  tick(2s);
  EXPECT_EQ(takeSerato(), (std::vector<B>{{0x9C, 1, 0}}));
  EXPECT_EQ(events, (std::vector<std::string>{"fx down", "fx up"}));
  EXPECT_EQ(logs.back(), "JP-Mini отключён");
}

// --- LEDs

TEST_F(PadsTest, SmcIsPaintedOneCellPerAcknowledgement) {
  auto smc = addSmc();
  start();
  // Without answers: one message, nothing more until the acknowledgement.
  auto first = ports->take(smc.privDst);
  // The colours of all 16 cells are due, but only one message may be under way at a time.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], Pads::smcColor(0, {0, 0, 0}));
  play(smc.privSrc, smcAck());
  EXPECT_EQ(ports->take(smc.privDst), (std::vector<B>{Pads::smcColor(1, {0, 0, 0})}));
  ackSmc(smc);
  // Cell 1 was sent before the automatic answers were set up, so its acknowledgement is played by
  // hand. Each later send is then answered from within itself.
  play(smc.privSrc, smcAck());
  EXPECT_EQ(ports->take(smc.privDst).size(), 14u);  // cells 2…15
  // One changed cell: one message.
  JS::Array c;
  c.push_back(rgb(255, 0, 0));
  pads->setTable(table(c));
  // No time passes here: an idle SMC-PAD gets a changed cell at once, without waiting for a timer.
  drain();
  EXPECT_EQ(ports->take(smc.privDst),
            (std::vector<B>{{0xF0, 0x00, 0x32, 0x09, 0x59, 0x00, 0x00, 0x40, 0x02, 0x45, 0x06,
                             0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x7F, 0x01, 0x00, 0x00, 0x0B,
                             0xF7}}));
  EXPECT_TRUE(logs.size() == 1);  // only "подключён": nothing slow, nothing lost
}

TEST_F(PadsTest, SilentSmcGetsTheSameCellEveryQuarterSecond) {
  auto smc = addSmc();
  start();
  EXPECT_EQ(ports->take(smc.privDst).size(), 1u);
  for (int i = 0; i < 4; ++i) {
    tick(249ms);
    EXPECT_TRUE(ports->take(smc.privDst).empty()) << i;
    // The 250th millisecond since the last send brings the repeat, and 249 are not enough.
    tick(1ms);
    EXPECT_EQ(ports->take(smc.privDst), (std::vector<B>{Pads::smcColor(0, {0, 0, 0})})) << i;
  }
  // A late answer (after the wait) is ignored; one in time moves on.
  tick(210ms);
  // 210 ms after the fifth send the wait is already over, so this answer neither moves on to cell
  // 1 nor brings the repeat forward.
  play(smc.privSrc, smcAck());
  EXPECT_TRUE(ports->take(smc.privDst).empty());
  ackSmc(smc);
  // Completes the 250 ms. Cell 0 goes out a sixth time, and now each answer releases the next cell
  // without the clock moving.
  tick(40ms);
  EXPECT_EQ(ports->take(smc.privDst).size(), 16u);  // cell 0 again, then 1…15 answered
  // 21 messages are 1 at the start, 4 repeats and the last 16. The sends at 0, 250, 500, 750 and
  // 1000 ms went unanswered, which makes 5, and the painting ends at 1250 ms.
  EXPECT_EQ(logs.back(), "SMC-PAD Pocket: перекраска 21 команд за 1250 мс, без ответа 5");
}

TEST_F(PadsTest, JpMiniSendsTheWholePanelPacedByItsGap) {
  auto [in, out] = addJp();
  start();
  EXPECT_EQ(ports->take(out).size(), 1u);
  tick(14ms);
  EXPECT_TRUE(ports->take(out).empty());
  tick(1ms);
  EXPECT_EQ(ports->take(out).size(), 1u);
  // Two messages are already out, so 14 more gaps of 15 ms finish the 16 cells.
  tick(15ms * 14);
  auto rest = ports->take(out);
  ASSERT_EQ(rest.size(), 14u);
  EXPECT_EQ(rest.back().size(), 73u);
  tick(1s);
  EXPECT_EQ(logs.size(), 1u);  // 240 ms: not logged

  JS::Array c;
  c.resize(5, rgb(0, 0, 0));
  c[4] = rgb(1, 2, 3);
  pads->setTable(table(c));
  tick(1s);
  auto one = ports->take(out);
  // Each message carries the colours of all 16 cells, yet only the changed cell triggers one.
  ASSERT_EQ(one.size(), 1u);
  std::vector<Pads::Rgb> all(16, {0, 0, 0});
  all[4] = {1, 2, 3};
  EXPECT_EQ(one[0], Pads::jpColor(4, all));
}

TEST_F(PadsTest, ColoursAreClampedPaddedAndBlinkDimmed) {
  auto [in, out] = addLaunchpad();
  start();
  tick(1s);
  ports->take(out);
  // The Launchpad's left block shows deck view 0.
  JS::Array c0{JS::Array{300, -5, 10}, JS::Array{12}, JS::Array{255, 0, 0, 1},
               JS::Array{255, 0, 0, 0}};
  // Colours are brought into range: 300 becomes 255, -5 becomes 0, and missing parts are 0. A
  // fourth entry of 1 makes the cell blink, while 0 there means steady.
  pads->setTable(table({}, {}, {{"D", JS::Array{JS::Object{{"c", c0}, {"a", JS::Array{}}}}}}));
  tick(100ms);
  auto lp = [](int cell, int r, int g, int b) {
    // Index 3 is the Launchpad Mini MK3 in the fixed order of the profiles.
    return Pads::PROFILES()[3].color(cell, {r, g, b}, {});
  };
  EXPECT_EQ(ports->take(out),
            (std::vector<B>{lp(0, 255, 0, 10), lp(1, 12, 0, 0), lp(2, 255, 0, 0),
                            lp(3, 255, 0, 0)}));
  tick(200ms);  // the blink phase turns at 0.3 s intervals
  EXPECT_TRUE(pads->blinkOff());
  // Only the cell that blinks is sent again, with 255 dimmed to 31 and not switched off.
  EXPECT_EQ(ports->take(out), (std::vector<B>{lp(2, 31, 0, 0)}));
  tick(300ms);
  EXPECT_EQ(ports->take(out), (std::vector<B>{lp(2, 255, 0, 0)}));
  // Nothing blinks any more: the phase stays on.
  pads->setTable(table());
  tick(1s);
  // If a cell still blinked, the phase would have turned three times in this second and would now
  // stand at off.
  EXPECT_FALSE(pads->blinkOff());
}

TEST_F(PadsTest, PlayheadOnlyOnASixteenPadTableView) {
  auto [jin, jout] = addJp();
  auto [lin, lout] = addLaunchpad();
  start();
  JS::Array a(16);
  a[2] = JS::Object{{"s", 5}};
  JS::Object deck{{"c", JS::Array{}}, {"a", a}};
  // The table and both deck views hold the same step action, so only the kind of view can explain
  // a difference between the controllers.
  pads->setTable(table({}, a, {{"D", JS::Array{deck, deck}}}));
  tick(1s);
  ports->take(jout);
  ports->take(lout);
  pads->setStep(5);
  tick(1s);
  auto j = ports->take(jout);
  ASSERT_EQ(j.size(), 1u);
  std::vector<Pads::Rgb> all(16, {0, 0, 0});
  all[2] = Pads::PLAYHEAD;
  EXPECT_EQ(j[0], Pads::jpColor(2, all));
  EXPECT_TRUE(ports->take(lout).empty());
  // In a deck view the JP-Mini shows no playhead either.
  pads->setRoles(JS::Object{{"JP-Mini", "deck2"}});
  tick(1s);
  // The one message takes the playhead colour off cell 2. The step is still 5 and the deck view
  // has an action for it, but the playhead is not shown there.
  EXPECT_EQ(ports->take(jout).size(), 1u);
  pads->setStep(6);
  tick(1s);
  EXPECT_TRUE(ports->take(jout).empty());
}

TEST_F(PadsTest, HeldFlashPadIsWhiteUntilReleased) {
  auto [in, out] = addLaunchpad();
  start();
  JS::Array a(16);
  // "f" is taken as true here and as 1 in other tests.
  a[5] = JS::Object{{"f", true}};
  JS::Array c(16, rgb(0, 0, 0));
  c[5] = rgb(0, 100, 0);
  pads->setTable(table({}, {}, {{"D", JS::Array{JS::Object{{"c", c}, {"a", a}}}}}));
  tick(1s);
  ports->take(out);
  auto lp = [](int cell, int r, int g, int b) {
    return Pads::PROFILES()[3].color(cell, {r, g, b}, {});
  };
  play(in, {0x90, 22, 100});  // row 1, col 1: cell 5
  tick(100ms);
  EXPECT_EQ(ports->take(out), (std::vector<B>{lp(5, 255, 255, 255)}));
  // A note-on with velocity 0 ends the hold, and the cell returns to its table colour.
  play(in, {0x90, 22, 0});
  tick(100ms);
  EXPECT_EQ(ports->take(out), (std::vector<B>{lp(5, 0, 100, 0)}));
}

// --- input

TEST_F(PadsTest, PadPressReleaseAndSecondLayer) {
  auto mpk = addMpk();
  start();
  JS::Array pm(16), t(16);
  pm[0] = JS::Object{{"d", JS::Array{JS::Array{0x9C, 10, 127}}},
                     {"u", JS::Array{JS::Array{0x9C, 10, 0}}}};
  t[0] = JS::Object{{"d", JS::Array{JS::Array{0x9C, 20, 127}}},
                    {"u", JS::Array{JS::Array{0x9C, 20, 0}}}};
  // "pm" serves the MPK's note pads, "t" the same pads when they send controllers, and "mk" the
  // events they report while the bend is held out.
  pads->setTable(table({}, {}, {{"pm", pm}, {"t", t}, {"mk", JS::Array{"cue"}}}));
  play(mpk, {0x99, 44, 100});
  play(mpk, {0x99, 44, 0});  // velocity 0 releases
  play(mpk, {0xB9, 24, 100});
  // A pad sending controllers repeats its value while pressed. Only the first value above 0 is a
  // press, so Serato gets one note-on.
  play(mpk, {0xB9, 24, 90});  // already held: nothing
  play(mpk, {0xB9, 24, 0});
  EXPECT_EQ(takeSerato(), (std::vector<B>{{0x9C, 10, 127},
                                          {0x9C, 10, 0},
                                          {0x9C, 20, 127},
                                          {0x9C, 20, 0}}));
  // With the bend held out the pads report the "mk" events.
  play(mpk, {0xE0, 0, 127});
  // While the bend is out this press gives only the "cue" event, and the action in "pm" is not
  // played.
  play(mpk, {0x99, 44, 100});
  play(mpk, {0x89, 44, 0});
  // 64 is the centre, so the pads go back to their own actions. The deflection on channel 2 that
  // follows must not change that.
  play(mpk, {0xE0, 0, 64});
  play(mpk, {0xE1, 0, 127});  // channel 2: no bend
  play(mpk, {0x99, 44, 100});
  EXPECT_EQ(events, (std::vector<std::string>{"cue down", "cue up"}));
  EXPECT_EQ(takeSerato(), (std::vector<B>{{0x9C, 10, 127}}));
}

TEST_F(PadsTest, SmcAftertouchDoesNothing) {
  auto smc = addSmc();
  ackSmc(smc);
  start();
  // Each cell has an action, so a message that got through would show whatever pad it was taken
  // for.
  JS::Array a(16, JS::Object{{"d", JS::Array{JS::Array{0x9C, 1, 1}}}});
  pads->setTable(table({}, a));
  // The profile does decode this message as pad 0. It is the runtime that must not treat pressure
  // as a press.
  play(smc.master, {0xA9, 36, 50});
  EXPECT_TRUE(serato.empty());
  play(smc.master, {0x99, 36, 50});
  EXPECT_EQ(serato.size(), 1u);
}

TEST_F(PadsTest, ShiftHasAHysteresis) {
  auto mpk = addMpk();
  start();
  std::vector<std::vector<std::string>> after;
  // 40 is too low to turn shift on but high enough to keep it on, and 31 turns it off. With a
  // single threshold a control resting near it would flicker.
  for (int v : {40, 70, 40, 31}) {
    play(mpk, {0xB0, 9, static_cast<uint8_t>(v)});
    // Keeps the whole history after each value, so an event that came too early shows as well.
    after.push_back(events);
  }
  EXPECT_EQ(after, (std::vector<std::vector<std::string>>{
                       {}, {"shift down"}, {"shift down"}, {"shift down", "shift up"}}));
}

TEST_F(PadsTest, RelativeControlContinuesWithinThreeSeconds) {
  auto mpk = addMpk();
  start();
  JS::Array pm(16);
  // The entries are status, controller, starting value and step. 125 + 10 stops at 127, and the
  // second press stays there.
  pm[0] = JS::Object{{"r", JS::Array{0xB0, 5, 125, 10}}};
  pm[1] = JS::Object{{"r", JS::Array{0xB0, 6, 50, -10}}};
  pads->setTable(table({}, {}, {{"pm", pm}}));
  for (int i = 0; i < 2; ++i) {
    play(mpk, {0x99, 44, 100});
    play(mpk, {0x99, 44, 0});
  }
  EXPECT_EQ(takeSerato(), (std::vector<B>{{0xB0, 5, 127}, {0xB0, 5, 127}}));
  play(mpk, {0x99, 45, 100});
  play(mpk, {0x99, 45, 0});
  // Still within the three seconds, so the next press goes on from 40 to 30.
  tick(2900ms);
  play(mpk, {0x99, 45, 100});
  play(mpk, {0x99, 45, 0});
  // The memory has run out: the press starts from 50 again and sends 40, not 20.
  tick(4s);
  play(mpk, {0x99, 45, 100});
  EXPECT_EQ(takeSerato(), (std::vector<B>{{0xB0, 6, 40}, {0xB0, 6, 30}, {0xB0, 6, 40}}));
  // Held: repeats at 0.5, 0.9 s …, each ten lower.
  tick(1s);
  // This pad was left pressed above. From 40 the repeats give 30 at 0.5 s and 20 at 0.9 s.
  EXPECT_EQ(takeSerato(), (std::vector<B>{{0xB0, 6, 30}, {0xB0, 6, 20}}));
}

TEST_F(PadsTest, TempoPadRepeatsWhileHeld) {
  auto mpk = addMpk();
  start();
  JS::Array pm(16);
  pm[0] = JS::Object{{"t", JS::Array{1, -0.5}}};
  pads->setTable(table({}, {}, {{"pm", pm}}));
  double t0 = hrMs();
  play(mpk, {0x99, 44, 100});
  tick(1200ms);
  play(mpk, {0x89, 44, 0});
  // The release came at 1200 ms, before a repeat at 1300 ms, and a timer left running would show
  // here.
  tick(2s);
  std::vector<double> at;
  for (const auto& t : tempos) {
    EXPECT_EQ(t.deck, 1);
    EXPECT_EQ(t.amount, -0.5);
    at.push_back(std::round(t.at - t0));
  }
  EXPECT_EQ(at, (std::vector<double>{0, 500, 900}));
}

TEST_F(PadsTest, KeyboardKeys) {
  auto mpk = addMpk();
  start();
  // "r" is the note that counts as offset 0 and "ch" is the full status byte of the notes sent,
  // not a channel number. "e" also reports each key as an event with its offset.
  pads->setTable(table({}, {}, {{"k", JS::Object{{"r", 60}, {"ch", 0x9D}, {"c", 9}, {"e", 1}}}}));
  play(mpk, {0x90, 73, 100});  // 13 semitones up: no key
  EXPECT_TRUE(serato.empty());
  play(mpk, {0x90, 57, 100});
  play(mpk, {0x80, 57, 0});
  // Offset 0 is note 113, so three semitones down is 110. The second note, 37, follows from "c":
  // without that entry another test gets 36.
  EXPECT_EQ(takeSerato(),
            (std::vector<B>{{0x9D, 110, 127}, {0x9D, 110, 0}, {0x9D, 37, 127}, {0x9D, 37, 0}}));
  EXPECT_EQ(events, (std::vector<std::string>{"k:-3 down", "k:-3 up"}));
  pads->setTable(
      table({}, {}, {{"k", JS::Object{{"ch", 0x9D}, {"on", JS::Array{0, 12}}}}}));
  // "on" allows offsets 0 and 12 only. Without "r" the root is 60, so 61 (offset 1) and 48 (offset
  // -12) stay silent.
  for (uint8_t n : {60, 61, 72, 48}) {
    play(mpk, {0x90, n, 100});
    play(mpk, {0x90, n, 0});
  }
  auto s = takeSerato();
  // Two keys play, and each gives four messages for its press and release.
  ASSERT_EQ(s.size(), 8u);
  EXPECT_EQ(s[0], (B{0x9D, 113, 127}));
  // Note 72 is offset 12: 113 + 12 = 125.
  EXPECT_EQ(s[4], (B{0x9D, 125, 127}));
  // A status that is no note-on gives no key.
  pads->setTable(table({}, {}, {{"k", JS::Object{{"ch", 0xB0}}}}));
  play(mpk, {0x90, 60, 100});
  EXPECT_TRUE(serato.empty());
}

TEST_F(PadsTest, KnobsFadersAndQuantize) {
  auto mpk = addMpk();
  auto [apcIn, apcOut] = addApc();
  start();
  // The constants are replaced as a whole, so the channel and the quantize note are given again
  // beside the fader bindings.
  pads->consts = JS::Object{{"ch", 13},
                            {"g", JS::Object{{"quantize", 63}}},
                            {"apc", JS::Array{JS::Array{0xB1, 3, 127}}}};
  pads->setTable(table({}, {}, {{"kn", JS::Array{JS::Array{176, 7, 127}, JS::Array{176, 7, 63.5},
                                                 JS::Array{176, 7}}}}));
  // The third number of a binding is the value sent at full turn: 64 · 127 / 127 = 64, and for the
  // next knob 64 · 63.5 / 127 = 32.
  play(mpk, {0xB0, 1, 64});
  play(mpk, {0xB0, 2, 64});
  play(mpk, {0xB0, 3, 64});  // a binding of two entries: nothing
  play(apcIn, {0xB0, 48, 127});
  play(apcIn, {0xB0, 49, 127});  // no binding for fader 1
  EXPECT_EQ(takeSerato(), (std::vector<B>{{0xB0, 7, 0x40}, {0xB0, 7, 0x20}, {0xB1, 3, 127}}));
  // Quantize is a tap: going up past the threshold sends note-on and note-off together. The value
  // has to fall again, as with the 0 below, before another rise counts.
  play(mpk, {0xB0, 10, 127});
  play(mpk, {0xB0, 10, 100});  // still up
  play(mpk, {0xB0, 10, 0});
  play(mpk, {0xB0, 10, 64});
  EXPECT_EQ(takeSerato(), (std::vector<B>{{0x9C, 0x3F, 0x7F},
                                          {0x9C, 0x3F, 0x00},
                                          {0x9C, 0x3F, 0x7F},
                                          {0x9C, 0x3F, 0x00}}));
}

TEST_F(PadsTest, OutsideNumbersNeverBecomeAnotherMessage) {
  auto mpk = addMpk();
  start();
  JS::Array pm(16);
  // 432 is 176 + 256, so cut down to a byte it would become 0xB0, a valid controller message. It
  // has to be rejected before any narrowing.
  pm[0] = JS::Object{{"r", JS::Array{432, 7, 0, 1}}};
  pm[1] = JS::Object{{"r", JS::Array{0xB0, 200, 0, 1}}};
  pm[2] = JS::Object{{"r", JS::Array{0xB0, 7, 1e300, 9.3e18}}};  // beyond 64 bits: missing
  // The sum would exceed a signed 64-bit integer, so it has to be limited and not wrapped. The
  // negative pair below ends at 0 in the same way.
  pm[3] = JS::Object{{"r", JS::Array{0xB0, 8, 9e18, 9e18}}};     // no overflow: 127
  pm[4] = JS::Object{{"r", JS::Array{0xB0, 9, -9e18, -9e18}}};
  pads->setTable(table({}, {}, {{"pm", pm}, {"kn", JS::Array{JS::Array{432, 7, 127},
                                                              JS::Array{176, 128, 127},
                                                              JS::Array{176.5, 7, 127}}}}));
  for (uint8_t n : {44, 45, 46, 47, 48}) {
    play(mpk, {0x99, n, 100});
    play(mpk, {0x99, n, 0});
  }
  for (uint8_t k : {1, 2, 3}) play(mpk, {0xB0, k, 100});
  // Pads 0 and 1 and all three knobs send nothing. Pad 2 still plays: its start and step both
  // count as missing, which gives 0.
  EXPECT_EQ(takeSerato(), (std::vector<B>{{0xB0, 7, 0}, {0xB0, 8, 127}, {0xB0, 9, 0}}));

  // Channel 0 puts the quantize note on channel 13; a note beyond 127 is not sent.
  pads->consts = JS::Object{{"ch", 0}, {"g", JS::Object{{"quantize", 63}}}};
  play(mpk, {0xB0, 10, 127});
  // Brings the control down so that the next 127 is a new rise. The silence after it then comes
  // from the note 200.
  play(mpk, {0xB0, 10, 0});
  pads->consts = JS::Object{{"ch", 17}, {"g", JS::Object{{"quantize", 200}}}};
  play(mpk, {0xB0, 10, 127});
  EXPECT_EQ(takeSerato(), (std::vector<B>{{0x9C, 63, 127}, {0x9C, 63, 0}}));
}

TEST_F(PadsTest, JpButtonsPlayTheTableButtons) {
  auto [in, out] = addJp();
  start();
  pads->setTable(table({}, {}, {{"b", JS::Object{{"play", JS::Object{{"e", "play"}}}}}}));
  play(in, {0xB0, 22, 127});
  play(in, {0xB0, 22, 0});
  play(in, {0xB0, 23, 127});  // no action for "stop"
  EXPECT_EQ(events, (std::vector<std::string>{"play down", "play up"}));
}

TEST_F(PadsTest, StepPadsReportTrackAndStep) {
  auto [in, out] = addJp();
  start();
  JS::Array a(16);
  // "s" is the step and "t" the track. Without "t" the step belongs to track 0.
  a[0] = JS::Object{{"s", 3}, {"t", 2}};
  a[1] = JS::Object{{"s", 4}};
  pads->setTable(table({}, a));
  play(in, {0x9F, 102, 1});
  play(in, {0x9F, 103, 1});
  EXPECT_EQ(steps, (std::vector<std::pair<int, int>>{{2, 3}, {0, 4}}));
}

// --- learned controllers

TEST_F(PadsTest, LearnedControllerOpensWithItsMapAndPlaysItsBindings) {
  start();
  MidiRef src = ports->source("Knobs out");
  auto bindings = JS::Object{
      {"c:1:7", JS::Object{{"k", "knob"}, {"m", JS::Array{0xB0, 20, 127}}}},
      {"c:1:8", JS::Object{{"k", "press"},
                           {"n", JS::Object{{"d", JS::Array{JS::Array{0x9C, 1, 127}}},
                                            {"u", JS::Array{JS::Array{0x9C, 1, 0}}}}},
                           {"s", JS::Object{{"d", JS::Array{JS::Array{0x9C, 2, 127}}}}}}},
      {"n:1:40", JS::Object{{"k", "shift"}}},
      {"n:2:60", JS::Object{{"k", "press"}, {"n", JS::Object{{"e", "bound"}}}}},
  };
  // Binding keys are the kind (c for controller, n for note), the channel counted from 1, and the
  // number, so "c:1:7" matches status 0xB0. "n" holds the plain action and "s" the one under
  // shift. "keys" makes one channel a keyboard.
  pads->setMaps(JS::Object{{"Knobs out", JS::Object{{"bind", bindings},
                                                    {"keys", JS::Object{{"ch", 2}}}}}});
  tick(2s);
  EXPECT_EQ(logs, (std::vector<std::string>{"Knobs out подключён (свои привязки)"}));

  for (uint8_t v : {0, 10, 64}) play(src, {0xB0, 7, v});
  EXPECT_EQ(takeSerato(), (std::vector<B>{{0xB0, 20, 0}, {0xB0, 20, 10}, {0xB0, 20, 64}}));

  // 60 is below the threshold, 64 presses, 100 changes nothing, 63 releases, and 10 finds the
  // binding already released.
  for (uint8_t v : {60, 64, 100, 63, 10}) play(src, {0xB0, 8, v});
  EXPECT_EQ(takeSerato(), (std::vector<B>{{0x9C, 1, 127}, {0x9C, 1, 0}}));

  play(src, {0x90, 40, 100});
  play(src, {0xB0, 8, 100});
  play(src, {0x90, 40, 0});
  // Under shift the "s" action replaces "n", so only note 2 is played.
  EXPECT_EQ(takeSerato(), (std::vector<B>{{0x9C, 2, 127}}));
  EXPECT_EQ(events, (std::vector<std::string>{"shift down", "shift up"}));
  // Releases the binding so that it does not stay held through the rest of the test.
  play(src, {0xB0, 8, 0});

  // Channel 2 plays the keyboard, except where a note is bound.
  pads->setTable(table({}, {}, {{"k", JS::Object{{"ch", 0x9D}}}}));
  takeSerato();
  events.clear();
  // Note 60 has a binding of its own, which wins over the keyboard. It is not released here, which
  // the end of the test relies on.
  play(src, {0x91, 60, 100});
  play(src, {0x91, 61, 100});
  play(src, {0x81, 61, 0});
  EXPECT_EQ(events, (std::vector<std::string>{"bound down"}));
  EXPECT_EQ(takeSerato(),
            (std::vector<B>{{0x9D, 114, 127}, {0x9D, 114, 0}, {0x9D, 36, 127}, {0x9D, 36, 0}}));

  // A knob binding with a status beyond a byte sends nothing.
  JS badKnob = JS::Object{{"k", "knob"}, {"m", JS::Array{432, 7, 127}}};
  // The new map no longer has the binding of note 60, which is still held. Its release has to be
  // reported all the same.
  pads->setMaps(
      JS::Object{{"Knobs out", JS::Object{{"bind", JS::Object{{"c:1:7", badKnob}}}}}});
  play(src, {0xB0, 7, 100});
  EXPECT_TRUE(serato.empty());

  ports->remove(src);
  tick(2s);
  EXPECT_EQ(logs.back(), "Knobs out отключён");
  EXPECT_EQ(events.back(), "bound up");  // held through the close
}

TEST_F(PadsTest, LearningReportsControlsAndNoteOns) {
  start();
  MidiRef src = ports->source("Plain out");
  pads->setLearn("Plain out");
  tick(2s);
  EXPECT_EQ(logs, (std::vector<std::string>{"Plain out подключён (Learn)"}));
  // A controller is reported at any value, even 0, but a note only when it is struck.
  play(src, {0xB3, 1, 0});
  play(src, {0x90, 36, 100});
  play(src, {0x90, 36, 0});  // a note-on of velocity 0 is a release
  play(src, {0x80, 36, 0});
  play(src, {0xE0, 0, 64});
  play(src, {0xB3, 1});  // too short
  EXPECT_EQ(learned, (std::vector<std::pair<std::string, B>>{{"Plain out", {0xB3, 1, 0}},
                                                             {"Plain out", {0x90, 36, 100}}}));
  // The port was opened for learning alone and has no map, so without the learning it closes at
  // the next scan.
  pads->setLearn(JS());
  tick(2s);
  EXPECT_EQ(logs.back(), "Plain out отключён");
  EXPECT_TRUE(pads->connected().empty());
}

TEST_F(PadsTest, ShiftOnOneLearnedControllerSwitchesTheOthers) {
  start();
  MidiRef a = ports->source("Pad A");
  MidiRef b = ports->source("Pad B");
  JS press = JS::Object{{"k", "press"},
                        {"n", JS::Object{{"d", JS::Array{JS::Array{0x9C, 1, 127}}}}},
                        {"s", JS::Object{{"d", JS::Array{JS::Array{0x9C, 2, 127}}}}}};
  pads->setMaps(JS::Object{
      {"Pad A", JS::Object{{"bind", JS::Object{{"n:1:40", JS::Object{{"k", "shift"}}}}}}},
      {"Pad B", JS::Object{{"bind", JS::Object{{"n:1:1", press}}}}}});
  tick(2s);
  ASSERT_EQ(pads->connected(), (std::vector<std::string>{"Pad A", "Pad B"}));
  play(a, {0x90, 40, 127});
  // Shift is held on Pad A, yet it picks the action on Pad B: the state belongs to the runtime,
  // not to one controller.
  play(b, {0x90, 1, 127});
  play(b, {0x80, 1, 0});
  play(a, {0x80, 40, 0});
  // The shift was let go on Pad A just before, so the same note now plays the plain action.
  play(b, {0x90, 1, 127});
  EXPECT_EQ(takeSerato(), (std::vector<B>{{0x9C, 2, 127}, {0x9C, 1, 127}}));
  EXPECT_EQ(events, (std::vector<std::string>{"shift down", "shift up"}));
}

TEST_F(PadsTest, LearnedGridBindingPlaysTheViewsCell) {
  start();
  MidiRef a = ports->source("Pad A");
  ports->source("Pad A");  // the last source of the name is the one listened to
  MidiRef b = ports->srcs.back().ref;
  JS::Array acts(16);
  acts[3] = JS::Object{{"d", JS::Array{JS::Array{0x9C, 3, 127}}}};
  pads->setTable(table({}, acts));
  // "g" names a cell of the view this controller shows, here the plain table. 16 lies outside
  // cells 0 to 15, so the second binding plays nothing.
  pads->setMaps(JS::Object{
      {"Pad A", JS::Object{{"bind", JS::Object{{"n:1:1", JS::Object{{"k", "grid"}, {"g", 3}}},
                                               {"n:1:2", JS::Object{{"k", "grid"}, {"g", 16}}}}}}}});
  tick(2s);
  EXPECT_EQ(ports->listening(a), 0u);
  play(b, {0x90, 1, 1});
  play(b, {0x90, 2, 1});
  EXPECT_EQ(takeSerato(), (std::vector<B>{{0x9C, 3, 127}}));
}

}  // namespace
}  // namespace marovek::bridge::test

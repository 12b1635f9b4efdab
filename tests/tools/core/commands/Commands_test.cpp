// The phone command dispatcher against a paired fake Serato and recording library closures.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "platform/NetAddress.h"
#include "platform/Socket.h"
#include "tests/tools/core/commands/CommandsFixture.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;
using K = PhoneMessage::Kind;

// Feeds raw phone messages to the core's dispatcher and reads the outcome from the controls that
// reach the fake Serato, from closures put in place of the library and sequencer hooks, or from
// the core's own state and log. Tests that expect Serato traffic call pair() first and then wait,
// since the controls arrive over a connection, while hook calls can be checked as soon as the
// command returns. Time windows pass only when a test advances the virtual clock. Where a payload
// names a deck, its first byte is the deck counted from 0, while log lines count decks from 1.
class Commands : public CommandsFixture {};

TEST_F(Commands, PitchStepsBuildOnTheValueLastSent) {
  pair();
  deck(0).pitch = 1.0;
  command({0x00, 0x01}, K::pitchNudge);
  clock.advance(100ms);
  deck(0).pitch = 0.2;  // Serato's late report must not undo the first step
  command({0x00, 0x01}, K::pitchNudge);
  ASSERT_TRUE(serato->waitFor([&] { return controls("pitch_slider").size() == 2; }));
  // A step is 0.03 %, and the slider value is pitch / 16 + 0.5, which maps −8..8 % to 0..1. The
  // second step gives 1.03 + 0.03 = 1.06; built on the late report of 0.2 it would have given
  // 0.23.
  EXPECT_EQ(controls("pitch_slider"),
            (std::vector<OSCMessage>{control("pitch_slider", 0, float(1.03 / 16 + 0.5)),
                                     control("pitch_slider", 0, float(1.06 / 16 + 0.5))}));
  // Two steps were sent but one line is logged: the step 100 ms after the first adds none.
  EXPECT_EQ(take(), std::vector<std::string>{"TEMPO: дека 1 питч → 1.03 % (дробью через Remote)"});

  // After 3 s the deck's own pitch is the base again; no byte 5 steps down.
  clock.advance(3s);
  // The base is now the reported 0.2, so the step down gives 0.2 − 0.03 = 0.17.
  command({0x00}, K::pitchNudge);
  ASSERT_TRUE(serato->waitFor([&] { return controls("pitch_slider").size() == 3; }));
  EXPECT_EQ(controls("pitch_slider")[2], control("pitch_slider", 0, float(0.17 / 16 + 0.5)));
}

TEST_F(Commands, PitchIsClampedToTheRange) {
  pair();
  struct Case {
    double range, pitch, delta, sent;
  };
  // Range 0 counts as 8: 7.99 + 0.03 = 8.02 is cut to 8, the slider's top. With range 10, −10.02
  // is cut to −10, the bottom; with range 6, 6.01 is cut to 6, the top again.
  const Case cases[] = {{0, 7.99, 0.03, 1.0}, {10, -9.99, -0.03, 0.0}, {6, 5.98, 0.03, 1.0}};
  int deckNo = 0;
  for (const auto& c : cases) {
    // The third case uses deck 0 again and the clock has not moved, so without this its step would
    // build on the value sent in the first case instead of the pitch set here.
    core->tempoLast.clear();
    deck(deckNo % 2).pitchRange = c.range;
    deck(deckNo % 2).pitch = c.pitch;
    core->tempoStep(deckNo % 2, c.delta);
    ++deckNo;
    // Controls pile up over the whole loop, so the nth case waits for n of them and then looks at
    // the last.
    ASSERT_TRUE(serato->waitFor([&] { return controls("pitch_slider").size() == size_t(deckNo); }));
    EXPECT_EQ(controls("pitch_slider").back(),
              control("pitch_slider", (deckNo - 1) % 2, float(c.sent)))
        << c.range << " " << c.pitch;
  }
}

TEST_F(Commands, PitchResetCentresTheSlider) {
  pair();
  command({0x01}, K::pitchReset);
  ASSERT_TRUE(serato->waitFor([&] { return controls("pitch_slider").size() == 1; }));
  EXPECT_EQ(controls("pitch_slider")[0], control("pitch_slider", 1, 0.5f));
  EXPECT_EQ(take(), std::vector<std::string>{"питч деки 2 → 0 %"});
  // The reset also becomes the value last sent, so a step soon after it starts from 0 and not from
  // an older pitch.
  EXPECT_EQ(core->tempoLast[1].p, 0);
}

TEST_F(Commands, SeekNudgesWhileStopped) {
  pair();
  deck(0).length = 200;
  deck(0).pos = 10;
  // 8,192 is no movement; the difference is milliseconds, and quick nudges add up.
  command({0x00, 0x40, 0x00}, K::seekNudge);
  // The two bytes carry 7 bits each, high part first: 0x3F, 0x00 is 63 × 128 = 8,064, which is 128
  // below the middle, so the target is 10 − 0.128 = 9.872 s.
  command({0x00, 0x3F, 0x00}, K::seekNudge);
  // After 600 ms the run of adding up is over and the base is the deck's own 10 s again; otherwise
  // the third seek would go to 9.744 s.
  clock.advance(600ms);
  command({0x00, 0x3F, 0x00}, K::seekNudge);
  ASSERT_TRUE(serato->waitFor([&] { return controls("seek").size() == 3; }));
  EXPECT_EQ(controls("seek"), (std::vector<OSCMessage>{control("seek", 0, float(10.0 / 200)),
                                                       control("seek", 0, float(9.872 / 200)),
                                                       control("seek", 0, float(9.872 / 200))}));
  // Only the first seek of a run less than 2 s apart is logged.
  EXPECT_EQ(take(), std::vector<std::string>{"SEEK: дека 1 10.000 → 10.000 с"});
  clock.advance(2100ms);
  // 0x48, 0x00 is 72 × 128 = 9,216, so 1,024 ms forward. The pause of 2.1 s makes this seek the
  // first of a new run, and it is logged.
  command({0x00, 0x48, 0x00}, K::seekNudge);
  ASSERT_TRUE(serato->waitFor([&] { return controls("seek").size() == 4; }));
  EXPECT_EQ(take(), std::vector<std::string>{"SEEK: дека 1 10.000 → 11.024 с"});

  deck(0).play = 1;  // playing: the nudge does nothing
  command({0x00, 0x48, 0x00}, K::seekNudge);
  // An absence can't be waited for, so the queue is served for a while to let an unwanted seek
  // arrive before the count is checked.
  Queue::runMainFor(50ms);
  EXPECT_EQ(controls("seek").size(), 4u);
}

TEST_F(Commands, SeekFollowsThePlayheadAndStaysInTheTrack) {
  pair();
  Deck& d = deck(1);
  d.length = 100;
  d.pos = 99;
  // The position is stamped with the wall time because the playhead is worked out from it: 500 ms
  // at +10 % speed is 0.55 s, so 99 becomes 99.55.
  d.posAt = clock.wallMs();
  d.play = 1;
  d.pitch = 10;
  clock.advance(500ms);
  // The result is the pair of start and target. 99.55 + 2 would pass the end, so the target is cut
  // to the track's length, 100.
  auto r = core->seekBy(1, 2);
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->first, 99.55);
  EXPECT_EQ(r->second, 100);
  // Refused for its size, not for where it lands: 2.5 s back would still be inside the track.
  EXPECT_EQ(core->seekBy(1, -2.5), std::nullopt);
  EXPECT_EQ(core->seekBy(1, std::nan("")), std::nullopt);
  d.length = 0;
  EXPECT_EQ(core->seekBy(1, 1), std::nullopt);
  ASSERT_TRUE(serato->waitFor([&] { return controls("seek").size() == 1; }));
  Queue::runMainFor(50ms);
  // One seek in all, at 100 / 100 = 1.0: the refused calls sent nothing.
  EXPECT_EQ(controls("seek"), std::vector<OSCMessage>{control("seek", 1, 1.0f)});
}

TEST_F(Commands, SeratoCommandsNeedAPairedSessionAndDeckZeroOrOne) {
  deck(0).length = 100;
  command({0x00, 0x41, 0x00}, K::seekNudge);
  command({0x00}, K::pitchReset);
  command({0x00, 0x01}, K::pitchNudge);
  // Commands without a session must leave no remembered pitch or position either, or the first
  // step after pairing could build on a value Serato never got.
  EXPECT_TRUE(core->tempoLast.empty());
  EXPECT_TRUE(core->seekLast.empty());
  EXPECT_TRUE(take().empty());
  pair();
  command({0x02, 0x41, 0x00}, K::seekNudge);
  command({0x02}, K::pitchReset);
  command({0x02, 0x01}, K::pitchNudge);
  command({}, K::pitchNudge);
  Queue::runMainFor(50ms);
  EXPECT_TRUE(controls("seek").empty());
  EXPECT_TRUE(controls("pitch_slider").empty());
}

TEST_F(Commands, LibraryKindsReachTheNavigator) {
  std::vector<std::string> calls;
  auto rec = [&](std::string s) { calls.push_back(std::move(s)); };
  core->libTab = [&] { rec("tab"); };
  core->libOpen = [&](const std::string& from, bool open) {
    rec("open " + from + " " + (open ? "1" : "0"));
  };
  core->libGoto = [&](int r) { rec("goto " + std::to_string(r)); };
  core->libGotoCrate = [&](int r) { rec("crate " + std::to_string(r)); };
  core->libToggleCrate = [&](int r) { rec("toggle " + std::to_string(r)); };
  core->libPrepare = [&](int r) { rec("prepare " + std::to_string(r)); };
  core->libPrep = [&] { rec("prep"); };
  core->libSearch = [&](const std::string& t) { rec("search " + t); };

  struct Case {
    uint8_t kind;
    Bytes payload;
    std::string from;
    std::string want;
  };
  // Row numbers are two 7-bit bytes, high first: 0x02, 0x05 is 2 × 128 + 5 = 261. A payload too
  // short for a row gives −1, and bytes after the second are ignored. Only 0x01 means open;
  // another value or no byte means close. The sender's name is passed on as it came, even empty.
  const Case cases[] = {
      {K::libraryTab, {}, "usb", "tab"},
      {K::libraryOpen, {0x01}, "phone-a", "open phone-a 1"},
      {K::libraryOpen, {0x02}, "", "open  0"},
      {K::libraryOpen, {}, "usb", "open usb 0"},
      {K::libraryGotoTrack, {0x02, 0x05}, "usb", "goto 261"},
      {K::libraryGotoTrack, {0x02}, "usb", "goto -1"},
      {K::libraryGotoCrate, {0x00, 0x7F, 0x33}, "usb", "crate 127"},
      {K::libraryToggleCrate, {0x01, 0x00}, "usb", "toggle 128"},
      {K::libraryGotoPrepare, {}, "usb", "prepare -1"},
      {K::libraryAddPrepare, {}, "usb", "prep"},
  };
  for (const auto& c : cases) {
    calls.clear();
    command(c.payload, c.kind, c.from);
    EXPECT_EQ(calls, std::vector<std::string>{c.want}) << int(c.kind);
  }
  calls.clear();
  // Search text: skipping Base64, invalid UTF-8 replaced.
  const std::string b64 = "aG\nVs*bG8g/w==";  // "hello \xFF"
  Bytes m{0x7D, 'K', 'Q', K::librarySearch};
  m.insert(m.end(), b64.begin(), b64.end());
  core->phoneCommand(m);
  EXPECT_EQ(calls, std::vector<std::string>{"search hello \xEF\xBF\xBD"});
}

TEST_F(Commands, OtherMessagesAreIgnored) {
  int called = 0;
  core->libTab = [&] { ++called; };
  core->libPrep = [&] { ++called; };
  // Messages cut short before or just after the kind, kinds that call for nothing here, a detect
  // without its deck byte, a preset one byte short of its four mask bytes, and a preset for deck
  // 4.
  const Bytes cases[] = {{},
                         {0x7D, 'K', 'Q'},
                         {0x7D, 'K', 'Q', 16},
                         {0x7D, 'K', 'Q', 47},
                         {0x7D, 'K', 'Q', 20},
                         {0x7D, 'K', 'Q', 34, 1, 2, 3},
                         {0x7D, 'K', 'Q', K::detectCue},
                         {0x7D, 'K', 'Q', K::presetSave, 0, 0, 1, 0, 0},
                         {0x7D, 'K', 'Q', K::presetSave, 4, 0, 1, 0, 0, 0}};
  for (const auto& m : cases) core->phoneCommand(m);
  EXPECT_EQ(called, 0);
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(core->presets.empty());
}

TEST_F(Commands, PresetSaveFromThePhone) {
  deck(1).file = "/music/a.mp3";
  struct Case {
    Bytes payload;
    std::string stored;  // compact text of the preset
  };
  // The payload is deck, cue, four mask bytes of 7 bits with the lowest first, then an optional n.
  // Bit b stands for key b − 12: 0x20 in the second mask byte is bit 7 + 5 = 12, key 0. An n of 11
  // is kept, while 12 is dropped and the rest of the preset still saved.
  const Case cases[] = {
      // bits 0, 12 and 24 set; 25 to 27 ignored; cue from the low 3 bits
      {{0x01, 0x0A, 0x01, 0x20, 0x00, 0x78}, R"({"k":[-12,0,12],"c":2})"},
      {{0x01, 0x03, 0x00, 0x00, 0x00, 0x08, 0x05}, R"({"k":[12],"c":3,"n":5})"},
      {{0x01, 0x03, 0x00, 0x00, 0x00, 0x08, 0x0C}, R"({"k":[12],"c":3})"},
      {{0x01, 0x00, 0x7F, 0x00, 0x00, 0x00, 0x0B},
       R"({"k":[-12,-11,-10,-9,-8,-7,-6],"c":0,"n":11})"},
  };
  for (const auto& c : cases) {
    command(c.payload, K::presetSave);
    auto p = core->preset("/music/a.mp3");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->text(), c.stored);
  }
  EXPECT_EQ(take().back(),
            "дека 2: пресет Zozuv Ozaz [-12 -11 -10 -9 -8 -7 -6] хоткью 1 — /music/a.mp3");
  command({0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, K::presetSave);  // no keys: removed
  EXPECT_FALSE(core->preset("/music/a.mp3"));
  EXPECT_EQ(take(), std::vector<std::string>{"дека 2: пресет Zozuv Ozaz удалён — /music/a.mp3"});
  command({0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, K::presetSave);  // deck without a file
  EXPECT_TRUE(core->presets.empty());
  EXPECT_TRUE(take().empty());
}

TEST_F(Commands, DetectNearAHotCue) {
  deck(0).file = "/music/a.mp3";
  // Times are kept in milliseconds by cue index from 0, and the media is asked in seconds: 12500
  // becomes 12.5.
  deck(0).cueMs[7] = 12500;
  deck(0).cueMs[2] = 3000;
  media->result =
      JS::parse(R"({"note":9,"confidence":0.8,"top":[{"note":9,"p":0.8},{"p":0.15},{"note":4}]})");
  command({0x00}, K::detectCue);  // 5 bytes: hot cue 8, focus "all"
  ASSERT_TRUE(until([&] { return !logs.empty(); }));
  ASSERT_EQ(media->seen().size(), 1u);
  EXPECT_EQ(media->seen()[0].sec, 12.5);
  EXPECT_EQ(media->seen()[0].focus, "all");
  // The fields are cue index, focus number and the candidates in the order given; a candidate
  // without a note or a p gets 0 for it.
  EXPECT_EQ(deck(0).detect, (Detect{7, 0, {{9, 0.8}, {0, 0.15}, {4, 0}}}));
  EXPECT_EQ(take(), std::vector<std::string>{"дека 1: DETECT хоткью 8 (all) → 9:0.8 0:0.15 4:0"});

  // An exception from the media ends as an empty result and a log line, and it replaces the
  // candidates found before.
  media->throws = true;
  command({0x00, 0x0A, 0x01}, K::detectCue);  // cue 10 & 7 = 2, focus bass
  ASSERT_TRUE(until([&] { return !logs.empty(); }));
  EXPECT_EQ(media->seen().back().focus, "bass");
  EXPECT_EQ(deck(0).detect, (Detect{2, 1, {}}));
  EXPECT_EQ(take(), std::vector<std::string>{"дека 1: DETECT хоткью 3 (bass) → не вышло"});

  // No time for the cue: answered at once, nothing read.
  command({0x00, 0x05, 0x02}, K::detectCue);
  EXPECT_EQ(deck(0).detect, (Detect{5, 2, {}}));
  EXPECT_EQ(take(), std::vector<std::string>{"дека 1: DETECT хоткью 6 (melody) → не вышло"});
  EXPECT_EQ(media->seen().size(), 2u);

  // A result for a file no longer on the deck is dropped.
  media->throws = false;
  command({0x00, 0x07}, K::detectCue);
  // The file changes before the main queue is served again, so the result finds another track on
  // the deck and must not be shown for it.
  deck(0).file = "/music/b.mp3";
  Queue::runMainFor(100ms);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(deck(0).detect, (Detect{5, 2, {}}));
}

TEST_F(Commands, StepSequencerPayloads) {
  std::vector<std::string> got;
  core->seqEdit = [&](const JS& v) { got.push_back("edit " + v.text()); };
  core->seqUpload = [&](const JS& v) { got.push_back("upload " + v.text()); };
  core->runSeq = [&](bool on) { got.push_back(on ? "run" : "stop"); };
  core->stateRequest = [&] { got.push_back("state"); };
  commandText(K::seqPatternEdit, R"({"t":1})");
  commandText(K::seqBankUpload, "[1,2]");
  command({0x01}, K::seqRun);
  command({0x02}, K::seqRun);
  command({}, K::seqRun);
  command({}, K::stateRequest);
  // Only 0x01 starts the sequencer; 0x02 and an empty payload both stop it.
  EXPECT_EQ(got, (std::vector<std::string>{"edit {\"t\":1}", "upload [1,2]", "run", "stop", "stop",
                                           "state"}));
  EXPECT_TRUE(take().empty());
  commandText(K::seqPatternEdit, "{not json");
  commandText(K::seqBankUpload, "\xFF\xFE");
  EXPECT_EQ(take(),
            (std::vector<std::string>{"STEP SEQ: плохой паттерн", "STEP SEQ: плохой паттерн"}));
  // Text that doesn't parse is logged and never reaches the hooks, so the count stays at the six
  // calls above.
  EXPECT_EQ(got.size(), 6u);
}

TEST_F(Commands, TabWithoutNavigatorGoesToTheKeystrokeChannel) {
  Socket::Listen l;
  l.port = 47402;
  // The receive below has to wait for the datagram; the time-out keeps a lost one from hanging the
  // test.
  l.nonBlocking = false;
  // Bound before the command is sent, as a datagram to a port nobody holds is lost.
  const int fd = Socket::bindUdp(l);
  ASSERT_GE(fd, 0) << "port 47402 taken";
  ASSERT_TRUE(Socket::setReceiveTimeout(fd, 5));
  command({}, K::libraryTab);
  char buf[64];
  const ssize_t n = Socket::recvFrom(fd, buf, sizeof buf, nullptr);
  ::close(fd);
  // Stops here when the receive failed, as the buffer is then unset; it has no terminating zero
  // either, so the text is built by length.
  ASSERT_EQ(n, 3);
  EXPECT_EQ(std::string(buf, 3), "tab");
}

}  // namespace
}  // namespace marovek::test

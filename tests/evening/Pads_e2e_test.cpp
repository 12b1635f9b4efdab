// A phone's pads and step sequencer through the whole system: its UDP MIDI reaches the
// simulator's MIDI input through the real Bridge as the mapping's notes, and the pattern it
// edits plays there at the clock's tempo.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tests/evening/Evening.h"
#include "tests/peers/fake_phone/UdpPhone.h"
#include "tools/core/host/Mapping.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;

constexpr char SEQ_EDIT = 0x20, SEQ_RUN = 0x21;

// The notes the simulator read, with when it read them (ms), from event `from` on.
struct Heard {
  std::vector<int> status, note, velocity;
  std::vector<double> at;
};
Heard heard(SeratoSim& sim, size_t from = 0) {
  sim.pump();
  Heard h;
  for (size_t i = from; i < sim.events.size(); ++i) {
    const JS& e = sim.events[i];
    const JS* b = e["bytes"];
    if (jsStr(e["event"]) != "midi" || !b || !b->array() || b->array()->size() != 3) continue;
    h.status.push_back(static_cast<int>(jsNum((*b->array())[0])));
    h.note.push_back(static_cast<int>(jsNum((*b->array())[1])));
    h.velocity.push_back(static_cast<int>(jsNum((*b->array())[2])));
    h.at.push_back(jsNum(e["at"]));
  }
  return h;
}

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

TEST(EveningPads, PadsAndTheStepSequencerReachSeratosMidiInput) {
  Evening e;
  const std::string key(64, 'd');
  e.trust("ph-1", key);
  ASSERT_NO_FATAL_FAILURE(e.start("", {}, false));
  ASSERT_TRUE(e.connectPhone("ph-1", key)) << e.why();
  fake::UdpPhone udp(e.token);

  // Hot cue 1 of deck 1 and hot cue 3 of deck 2, as the phone's pads send them: the allow list
  // reaches the Bridge a moment after the proof, so the first press is repeated until it lands
  // (under one number: the Bridge drops the copies that come after).
  const int deck1 = 0x90 + Mapping::DECK_CHANNELS[0] - 1, deck2 = 0x90 + Mapping::DECK_CHANNELS[1] - 1;
  uint16_t seq = 1;
  ASSERT_TRUE(e.until(
      [&] {
        udp.midi(seq, static_cast<uint8_t>(deck1), Mapping::N::cue, 127);
        return !heard(e.sim).note.empty();
      },
      30s))
      << e.why();
  const size_t mark = e.sim.events.size();
  udp.midi(++seq, static_cast<uint8_t>(deck1), Mapping::N::cue, 0);
  udp.midi(++seq, static_cast<uint8_t>(deck2), Mapping::N::cue + 2, 127);
  udp.midi(++seq, static_cast<uint8_t>(deck2), Mapping::N::cue + 2, 0);
  ASSERT_TRUE(e.until([&] { return heard(e.sim, mark).note.size() >= 3; }, 10s)) << e.why();
  Heard pads = heard(e.sim, mark);
  EXPECT_EQ(pads.status, (std::vector<int>{deck1, deck2, deck2}));
  EXPECT_EQ(pads.note, (std::vector<int>{Mapping::N::cue, Mapping::N::cue + 2, Mapping::N::cue + 2}));
  EXPECT_EQ(pads.velocity, (std::vector<int>{0, 127, 0}));
  const Heard first = heard(e.sim);
  EXPECT_EQ(first.status.front(), deck1);
  EXPECT_EQ(first.note.front(), Mapping::N::cue);

  // A pattern: sample 1 on every fourth step, sample 3 on steps 2 and 10; then run at the
  // clock's own tempo (120 BPM, 125 ms a step).
  std::string steps(128, '0');
  for (int s : {0, 4, 8, 12}) steps[static_cast<size_t>(s)] = '1';
  for (int s : {2, 10}) steps[static_cast<size_t>(2 * 16 + s)] = '1';
  ASSERT_TRUE(e.tellText(SEQ_EDIT, JS(JS::Object{{"i", 0}, {"s", steps}, {"l", 16}}).text()));
  const size_t runFrom = e.sim.events.size();
  ASSERT_TRUE(e.tell(SEQ_RUN, std::string(1, '\x01')));
  const int sample = 0x90 + Mapping::GLOBAL_CHANNEL - 1;
  auto hits = [&](const Heard& h, int note) {
    std::vector<double> at;
    for (size_t i = 0; i < h.note.size(); ++i)
      if (h.status[i] == sample && h.note[i] == note && h.velocity[i] == 127) at.push_back(h.at[i]);
    return at;
  };
  ASSERT_TRUE(
      e.until([&] { return hits(heard(e.sim, runFrom), Mapping::G::sample).size() >= 9; }, 20s))
      << e.why();
  ASSERT_TRUE(e.tell(SEQ_RUN, std::string(1, '\x00')));
  const Heard ran = heard(e.sim, runFrom);
  const auto one = hits(ran, Mapping::G::sample), three = hits(ran, Mapping::G::sample + 2);
  // Each note is stamped when the simulator reads it: a JACK period (21 ms) on the Bridge's
  // side and one on Serato's, plus the reader's turn, which a loaded machine may delay by far
  // more for a hit or two. So the order of the hits tells the steps, and times are judged on
  // the whole run: the tempo by the median of the slopes between every two hits of sample 1
  // (a late read moves few of them, and a far pair hardly), the grid's place by the median.
  ASSERT_GE(one.size(), 9u);
  std::vector<double> slopes;
  for (size_t i = 0; i < one.size(); ++i)
    for (size_t j = i + 1; j < one.size(); ++j)
      slopes.push_back((one[j] - one[i]) / static_cast<double>(j - i));
  const double beat = median(slopes);
  EXPECT_NEAR(beat, 500, 15);  // 120 BPM: no tempo off by 3 %
  std::vector<double> offsets;
  for (size_t i = 0; i < one.size(); ++i) offsets.push_back(one[i] - beat * static_cast<double>(i));
  const double origin = median(offsets);
  auto place = [&](double beats) { return origin + beat * beats; };
  // A hit lost or doubled puts those after it a beat off their places; a late read does not
  // come near that.
  for (size_t i = 0; i < one.size(); ++i)
    EXPECT_NEAR(one[i], place(static_cast<double>(i)), 250) << "sample 1, hit " << i;
  // Sample 3 once after sample 1's step 0 and step 8 (its even hits), never after steps 4 and
  // 12; on the whole half a beat after them: a step early or late is 125 ms off.
  std::vector<int> threes(one.size(), 0);
  std::vector<double> threeOff;
  for (double t : three) {
    const auto after = std::upper_bound(one.begin(), one.end(), t);
    ASSERT_NE(after, one.begin()) << "sample 3 before sample 1's first hit";
    const auto i = static_cast<size_t>(after - one.begin() - 1);
    ++threes[i];
    threeOff.push_back(t - place(static_cast<double>(i) + 0.5));
  }
  for (size_t i = 0; i + 1 < one.size(); ++i) EXPECT_EQ(threes[i], i % 2 == 0 ? 1 : 0) << i;
  EXPECT_LE(threes.back(), (one.size() - 1) % 2 == 0 ? 1 : 0);  // may still have been coming
  ASSERT_GE(three.size(), 4u);
  EXPECT_NEAR(median(threeOff), 0, 50);
  // No other sample plays.
  for (size_t i = 0; i < ran.note.size(); ++i)
    if (ran.status[i] == sample && ran.velocity[i] == 127) {
      EXPECT_TRUE(ran.note[i] == Mapping::G::sample || ran.note[i] == Mapping::G::sample + 2)
          << ran.note[i];
    }
}

}  // namespace
}  // namespace marovek::test

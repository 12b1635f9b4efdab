/*
 * Pins down in literal tables how a control id such as "hotcue:1:3" turns into MIDI bytes. The
 * catalogue says which ids exist and of what kind; pressMidi and knobMidi give the messages for
 * one id, and resolveBinding gives such messages in a JSON object tagged with the kind.
 * resolveMaps puts those objects in place of the ids in device maps. Results are mostly compared
 * as JSON text, so member order counts as well as values.
 */
#include "tools/core/phone/Functions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/JsText.h"

namespace marovek {
namespace {

using test::parseJs;

using namespace Functions;

// Turns a refused id into the word "absent", so that one string column of a table can hold both
// outcomes.
std::string resolved(const std::string& id) {
  auto b = resolveBinding(id);
  return b ? b->text() : "absent";
}

// Many rows sit on group edges, so an entry added or removed in the middle shifts later ones and
// fails here. Each deck takes 41 places: deck 1 starts at 19, deck 2 at 60, and the sampler
// follows at 101.
TEST(Functions, CatalogueSizeOrderAndUniqueIds) {
  const auto& all = ALL();
  // Has to stop the test on a mismatch, because the rows below index as far as 135.
  ASSERT_EQ(all.size(), 136u);
  struct Row {
    size_t index;
    const char *id, *group, *label, *kind;
  };
  const std::vector<Row> rows = {
      {0, "shift", "General", "SHIFT (hold)", "shift"},
      {2, "keys", "General", "Keys — Zozuv Ozaz", "keys"},
      {3, "grid:0", "Pads like the screen", "Pad 1 (1 = bottom left)", "grid"},
      {18, "grid:15", "Pads like the screen", "Pad 16 (1 = bottom left)", "grid"},
      {19, "hotcue:0:0", "DECK 1 — hot cues", "Hot cue 1 (SHIFT — delete)", "hold"},
      {36, "jumpBack:0", "DECK 1 — loops & jumps", "BEAT JUMP ◀ (SHIFT — size −)", "tap"},
      {44, "roll:0:2", "DECK 1 — loops & jumps", "ROLL 1/2", "hold"},
      {58, "filter:0", "DECK 1 — knobs", "FILTER", "knob"},
      {60, "hotcue:1:0", "DECK 2 — hot cues", "Hot cue 1 (SHIFT — delete)", "hold"},
      {98, "stemGain:1:3", "DECK 2 — knobs", "DRUMS volume (STEM EQ)", "knob"},
      {100, "volume:1", "DECK 2 — knobs", "CHANNEL VOLUME", "knob"},
      {101, "sample:0", "Sampler", "Sample 1", "hold"},
      {112, "bank:3", "Sampler", "Bank D", "tap"},
      {113, "samplerVolume", "Sampler", "Sampler volume", "knob"},
      {114, "fxOn:0:0", "FX1", "Effect 1 on/off", "tap"},
      {131, "fxBeatsUp:1", "FX2", "BEATS ▶", "tap"},
      {132, "crossfader", "Mixer & library", "Crossfader", "knob"},
      {134, "libDown", "Mixer & library", "Library ▼", "hold"},
      {135, "prepare", "Mixer & library", "Add to PREPARE", "tap"},
  };
  for (const auto& r : rows) {
    const Fn& f = all[r.index];
    EXPECT_EQ(f.id, r.id) << r.index;
    EXPECT_EQ(f.group, r.group) << r.id;
    EXPECT_EQ(f.label, r.label) << r.id;
    EXPECT_EQ(f.kind, r.kind) << r.id;
  }
  std::set<std::string> ids;
  for (const auto& f : all) ids.insert(f.id);
  EXPECT_EQ(ids.size(), all.size());
  // KIND is looked up by id, so two entries sharing one id would leave it smaller than the
  // catalogue.
  EXPECT_EQ(KIND().size(), all.size());
  EXPECT_EQ(KIND().at("libUp"), "hold");
}

TEST(Functions, EveryCatalogueEntryResolvesToItsKind) {
  for (const auto& f : ALL()) {
    auto b = resolveBinding(f.id);
    ASSERT_TRUE(b) << f.id;
    const JS* k = (*b)["k"];
    ASSERT_TRUE(k && k->string()) << f.id;
    EXPECT_EQ(*k->string(), f.kind) << f.id;
    // Knobs, grid pads, shift and keys resolve without an "n" member, so only the two pressed
    // kinds are asked for one.
    if (f.kind == "tap" || f.kind == "hold") {
      EXPECT_FALSE((*b)["n"]->isNull()) << f.id;
    }
  }
}

// The text is read as a double and cut toward zero, with 0 for anything unusable, trailing letters
// included. That explains the two ends of the range: 9223372036854775807 rounds up to 2^63, which
// an int64_t cannot hold, and gives 0, while -2^63 is exact and survives.
TEST(Functions, JsIntAndParts) {
  struct Case {
    std::string text;
    int64_t value;
  };
  const std::vector<Case> cases = {
      {" 7 ", 7},
      {"2.9", 2},
      {"-2.9", -2},
      {"", 0},
      {"x", 0},
      {"7x", 0},
      {"+3", 3},
      {"1e3", 1000},
      {"inf", 0},
      {"nan", 0},
      {"1e19", 0},
      {"-1e19", 0},
      {"\t12\n", 12},
      {"9223372036854775807", 0},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(jsInt(c.text), c.value) << "'" << c.text << "'";

  // A missing part becomes "0", but one that is present and empty stays empty, and whatever
  // follows the third is ignored.
  auto p = parts("hotcue:1:3");
  EXPECT_EQ(p.verb + "|" + p.first + "|" + p.second, "hotcue|1|3");
  p = parts("play");
  EXPECT_EQ(p.verb + "|" + p.first + "|" + p.second, "play|0|0");
  p = parts("a::b:c");
  EXPECT_EQ(p.verb + "|" + p.first + "|" + p.second, "a||b");
}

// d goes out on press, u on release. A hold splits its pair, 127 down and 0 up; a tap sends both
// on press and leaves u empty. Numbers out of range are brought into it, not refused, in ways that
// differ by verb: sample 9 wraps to 9 & 7 = 1, note 36 + 1 = 37, while effect 9 stops at 2. Shift
// adds 8 to a hot cue's note, 39 to 47, and leaves quantize as it is.
TEST(Functions, PressMidi) {
  struct Case {
    std::string id;
    bool shift;
    std::string d, u;  // "absent" for no messages at all
  };
  const std::vector<Case> cases = {
      {"hotcue:1:3", false, "[[158,39,127]]", "[[158,39,0]]"},
      {"hotcue:1:3", true, "[[158,47,127]]", "[[158,47,0]]"},
      {"hotcue:0:11", false, "[[157,39,127]]", "[[157,39,0]]"},  // item masked with & 7
      {"play:0", true, "[[157,62,127],[157,62,0]]", "[]"},
      {"sync:1", true, "[[158,68,127],[158,68,0]]", "[]"},
      {"jumpFwd:0", true, "[[157,77,127],[157,77,0]]", "[]"},
      {"hotcue:3:0", false, "[[158,36,127]]", "[[158,36,0]]"},  // decks past 1 act on deck 2
      {"play:-4", false, "[[157,62,127],[157,62,0]]", "[]"},
      {"roll:0:2", false, "[[157,84,127]]", "[[157,84,0]]"},
      {"roll:1:7", false, "[[158,85,127]]", "[[158,85,0]]"},
      {"fxBeatsUp:1", false, "[[156,99,127],[156,99,0]]", "[]"},
      {"fxBeatsDown:0", false, "[[156,96,127],[156,96,0]]", "[]"},
      {"fxOn:1:2", false, "[[156,57,127],[156,57,0]]", "[]"},
      {"fxOn:1:9", false, "[[156,57,127],[156,57,0]]", "[]"},  // effect clamped to 2
      {"fxTap:5", false, "[[156,59,127],[156,59,0]]", "[]"},
      {"sample:9", false, "[[156,37,127]]", "[[156,37,0]]"},
      {"bank:2", false, "[[156,46,127],[156,46,0]]", "[]"},
      {"libUp", false, "[[156,60,127]]", "[[156,60,0]]"},
      {"quantize", true, "[[156,63,127],[156,63,0]]", "[]"},
      {"filter:0", false, "absent", ""},
      {"shift", false, "absent", ""},
      {"nothing", false, "absent", ""},
  };
  for (const auto& c : cases) {
    auto p = pressMidi(c.id, c.shift);
    // A knob, shift itself and an unknown verb have nothing to press. There is no result to look
    // into then, so the row's u goes unused.
    if (c.d == "absent") {
      EXPECT_FALSE(p) << c.id;
      continue;
    }
    ASSERT_TRUE(p) << c.id;
    auto text = [](const std::vector<Msg>& list) {
      JS::Array a;
      for (const auto& m : list) a.push_back(JS::Array{m[0], m[1], m[2]});
      return JS(a).text();
    };
    EXPECT_EQ(text(p->d), c.d) << c.id << " shift " << c.shift;
    EXPECT_EQ(text(p->u), c.u) << c.id << " shift " << c.shift;
  }
}

// Values are held within 0..127, and stem gains are scaled so that 127 lands on 64: 64 gives 64 *
// 64 / 127 = 32.25, sent as 32. Stem numbers wrap, 6 & 3 = 2, hence controller 4 + 2 = 6, but
// effect numbers stop at 2, so fxDepth:0:7 uses the third effect's controller, 22.
TEST(Functions, KnobMidi) {
  struct Case {
    std::string id;
    int64_t value;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"stemGain:0:1", 127, "[189,5,64]"}, {"stemGain:0:1", 64, "[189,5,32]"},
      {"stemGain:0:1", -5, "[189,5,0]"},   {"stemGain:0:1", 1, "[189,5,1]"},  // 0.504 up
      {"stemGain:1:6", 127, "[190,6,64]"}, {"filter:1", 300, "[190,1,127]"},
      {"volume:0", 100, "[189,3,100]"},    {"fxDepth:1:2", 10, "[188,25,10]"},
      {"fxDepth:0:7", 10, "[188,22,10]"},  {"samplerVolume", 127, "[188,48,127]"},
      {"crossfader", 0, "[188,30,0]"},     {"play:0", 10, "absent"},
  };
  for (const auto& c : cases) {
    auto m = knobMidi(c.id, c.value);
    EXPECT_EQ(m ? JS(JS::Array{(*m)[0], (*m)[1], (*m)[2]}).text() : "absent", c.out)
        << c.id << " " << c.value;
  }
}

// "n" holds the plain messages and "s" those with shift. A knob's "m" ends in the value sent at
// full travel, 64 for a stem gain and 127 for the crossfader. The id must match a catalogue entry
// to the letter, so "play:00" is refused although its number equals that of "play:0".
TEST(Functions, ResolveBinding) {
  struct Case {
    std::string id, out;
  };
  const std::vector<Case> cases = {
      {"hotcue:1:3",
       R"({"k":"hold","n":{"d":[[158,39,127]],"u":[[158,39,0]]},"s":{"d":[[158,47,127]],"u":[[158,47,0]]}})"},
      {"play:0",
       R"({"k":"tap","n":{"d":[[157,62,127],[157,62,0]],"u":[]},"s":{"d":[[157,62,127],[157,62,0]],"u":[]}})"},
      {"stemGain:1:0", R"({"k":"knob","m":[190,4,64]})"},
      {"crossfader", R"({"k":"knob","m":[188,30,127]})"},
      {"grid:15", R"({"k":"grid","g":15})"},
      {"shift", R"({"k":"shift"})"},
      {"keys", R"({"k":"keys"})"},
      {"hotcue:3:0", "absent"},  // outside the catalogue, though pressMidi would play it
      {"play:00", "absent"},
      {"", "absent"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolved(c.id), c.out) << c.id;
  EXPECT_TRUE(pressMidi("hotcue:3:0", false));
}

// Only "bind" is rewritten; a device's other members keep their values and order. An id that does
// not resolve, or a value that is no string, is left out, as "hotcue:3:0" and 5 are from the first
// map. A bind of the wrong type becomes {} in its place, a missing one is added at the end, and a
// device that is no object becomes one with an empty bind.
TEST(Functions, ResolveMaps) {
  const std::string play = resolved("play:0");
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {R"({"APC":{"bind":{"n:1:60":"play:0","n:1:61":"hotcue:3:0","c:1:7":5},"keys":{"a":1}}})",
       R"({"APC":{"bind":{"n:1:60":)" + play + R"(},"keys":{"a":1}}})"},
      {R"({"X":{"keys":[1],"role":"deck1"}})", R"({"X":{"keys":[1],"role":"deck1","bind":{}}})"},
      {R"({"X":{"a":1,"bind":"grid:1","b":2}})", R"({"X":{"a":1,"bind":{},"b":2}})"},
      {R"({"X":7,"Y":{"bind":{"k":"grid:2"}}})",
       R"({"X":{"bind":{}},"Y":{"bind":{"k":{"k":"grid","g":2}}}})"},
      {R"(3)", R"({})"},
      {R"({})", R"({})"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveMaps(parseJs(c.in)).text(), c.out) << c.in;
}

// These constants have to agree with the other tables: ch 13 plus the note-on status 144 is deck
// 1's 157, and 36 and 63 are the notes pressMidi sends for the first sample and quantize. "apc"
// lists controllers 4 to 7 of both decks with the stem gain's ceiling of 64, then the crossfader
// with 127.
TEST(Functions, BridgeInit) {
  EXPECT_EQ(bridgeInit().text(),
            R"({"ch":13,"g":{"sample":36,"sampleLevelCC":40,"libUp":60,"libDown":61,)"
            R"("libJumpCC":26,"quantize":63},"apc":[[189,4,64],[189,5,64],[189,6,64],)"
            R"([189,7,64],[190,4,64],[190,5,64],[190,6,64],[190,7,64],[188,30,127]]})");
}

}  // namespace
}  // namespace marovek

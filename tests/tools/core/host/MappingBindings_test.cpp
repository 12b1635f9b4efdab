/*
 * Checks the MIDI mapping document that buildXml returns, by number and by text. mappingEntries
 * splits the document into entries; byKey indexes them by channel, note flag and number, and keys
 * keeps the indexes alone, so two builds can be compared as sets. The first tests hold literal
 * numbers and XML lines against the default document. The later ones build it with other Groups or
 * JumpSize values and check which keys appear, vanish or change. Expected text includes the
 * indentation, so a change of layout in buildXml fails here even where the XML means the same.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tests/tools/core/host/MappingEntries.h"
#include "tools/core/host/Mapping.h"

namespace marovek {
namespace {

namespace N = Mapping::N;
namespace G = Mapping::G;
using Mapping::buildXml;
using Mapping::DECK_CHANNELS;
using Mapping::GLOBAL_CHANNEL;
using Mapping::Groups;
using Mapping::JUMP_SIZE;
using Mapping::JumpSize;
using test::mappingEntries;
using test::MappingEntry;
using Key = std::tuple<int, bool, int>;  // channel, note, number

// These strings are matched as raw text, so the order of attributes and the spacing count. E goes
// with every controller row of the binding table, absolute or relative, and with notes such as
// cue, pitch bend and roll that act on more than the press.
const std::string E = R"(<translation action_on="any" behaviour="explicit"/>)";
const std::string T = R"(<translation action_on="press" behaviour="toggle"/>)";
const std::string P = R"(<translation action_on="press" behaviour="explicit"/>)";
const std::string MULTI = R"(<translation action_on="press" behaviour="multi_toggle"/>)";
// The value goes in as it is, with no XML escaping, so a quote or an ampersand in it would give
// text that is not valid XML.
std::string fixed(const std::string& v) {
  return R"(<translation action_on="press" behaviour="static" static_value=")" + v + "\"/>";
}
// A translation of three lines. The caller indents only the first one, so the 20 spaces before the
// curve and the 16 before the closing tag are written here and must agree with the 16 the caller
// puts in front.
std::string held(const std::string& v) {
  return R"(<translation action_on="hold" behaviour="static" static_value=")" + v +
         "\">\n                    <curve type=\"reverse_ease_in\" begin=\"0.5\" end=\"2\"/>\n"
         "                </translation>";
}
// Gives the opening tag only; a caller that compares a whole element adds the closing one. The
// deck argument is simply deck_id: under "Sample Player" it carries the sample slot, as in deck_id
// 7 for G::sample + 7, and under "DJ Effects" the effect unit.
std::string element(const std::string& name, const std::string& set, int deck, int slot) {
  return "<" + name + " deck_set=\"" + set + "\" deck_id=\"" + std::to_string(deck) +
         "\" slot_id=\"" + std::to_string(slot) + "\">";
}

// emplace keeps the first entry of a key and drops later ones, so a duplicate can't be seen
// through this map. std::move only casts here: the key is taken from an entry that is still whole.
std::map<Key, MappingEntry> byKey(const std::string& doc) {
  std::map<Key, MappingEntry> out;
  for (MappingEntry& e : mappingEntries(doc)) out.emplace(e.key(), std::move(e));
  return out;
}

// Built on byKey, so it also hides duplicates; use it only to ask which keys exist.
std::set<Key> keys(const std::string& doc) {
  std::set<Key> out;
  for (const auto& [k, e] : byKey(doc)) out.insert(k);
  return out;
}

// The key has just a note flag, so CC and REL share one range of numbers and differ only in the
// data type of the entry.
enum Ev { NOTE, CC, REL };

// Each number as a sender computes it from the constants, the number it must come to, and
// the control the document binds to it. Deck rows use the fourth deck (channel 9).
TEST(MappingBindings, EveryFamilyIsBoundToItsControl) {
  // Index 3 here goes with deck_id 3 in the deck rows below. The two must change together, or the
  // lookup finds another deck's entry and the element text fails to match.
  const int ch = DECK_CHANNELS[3];
  const std::string D = "Default", S = "Sample Player", X = "DJ Effects";
  struct Row {
    int channel;
    Ev ev;
    int number;
    int literal;
    std::string element;
    std::string translation;
  };
  // The offsets show how each family is laid out. For effect unit 1, fxAssign steps by 7, fxEnable
  // and fxDepthCC by 3 and fxBeats by 2. The slot_id of fxEnable counts from 1, so offset 3 * 1 +
  // 2 is note 57 with slot_id 3. Key shift starts at -12 on note 101, which puts 0 on 113 and 12
  // on 125.
  const Row rows[] = {
      {ch, NOTE, N::cue + 0, 36, element("cue_point", D, 3, 0), E},
      {ch, NOTE, N::cueDelete + 7, 51, element("cue_point_delete", D, 3, 7), P},
      {ch, NOTE, N::loopSlotSet + 7, 7, element("loop_slot_set", D, 3, 7), P},
      {ch, NOTE, N::loopClear + 5, 13, element("loop_slot_clear", D, 3, 5), P},
      {ch, NOTE, N::bendDown, 14, element("pitch_bend_down", D, 3, 0), E},
      {ch, NOTE, N::bendUp, 15, element("pitch_bend_up", D, 3, 0), E},
      {ch, NOTE, N::slotLoop + 7, 23, element("slot_loop", D, 3, 7), P},
      {ch, NOTE, N::slotReloop, 24, element("slot_reloop", D, 3, 0), P},
      {ch, NOTE, N::reloopExit, 32, element("reloop_or_exit", D, 3, 0), P},
      {ch, NOTE, N::loopHalf, 33, element("loop_length_half", D, 3, 0), P},
      {ch, NOTE, N::loopDouble, 34, element("loop_length_double", D, 3, 0), P},
      {ch, NOTE, N::autoLoop, 35, element("auto_loop_enable", D, 3, 0), T},
      {ch, NOTE, N::stem + 3, 55, element("codfather_st", D, 3, 3), T},
      {ch, NOTE, N::stemFx + 3, 59, element("codfather_fx", D, 3, 3), T},
      {ch, NOTE, N::instantDouble, 60, element("instant_double", D, 3, 0), P},
      {ch, NOTE, N::play, 62, element("play", D, 3, 0), T},
      {ch, NOTE, N::jumpBack, 63, element("beat_jump", D, 3, 0), fixed("backward")},
      {ch, NOTE, N::jumpFwd, 64, element("beat_jump", D, 3, 0), fixed("forward")},
      {ch, NOTE, N::loadTrack, 65, element("load_track", D, 3, 0), P},
      {ch, NOTE, N::silentCue, 66, element("deck_mute", D, 3, 0), T},
      {ch, NOTE, N::syncOff, 68, element("sync_off", D, 3, 0), P},
      {ch, NOTE, N::slip, 73, element("slip_mode", D, 3, 0), T},
      {ch, NOTE, N::keylock, 74, element("keylock", D, 3, 0), T},
      {ch, NOTE, N::sync, 75, element("sync", D, 3, 0), T},
      {ch, NOTE, N::jumpSizeDown, 76, element("beat_jump_shift_selected_step", D, 3, 0),
       fixed("backward")},
      {ch, NOTE, N::jumpSizeUp, 77, element("beat_jump_shift_selected_step", D, 3, 0),
       fixed("forward")},
      {ch, NOTE, N::cueButton, 78, element("cue", D, 3, 0), E},
      {ch, NOTE, N::keySync, 79, element("musical_key_sync", D, 3, 0), T},
      {ch, NOTE, N::roll + 2, 82, element("auto_loop_roll_specific_length", D, 3, 2), E},
      {ch, NOTE, N::roll + 12, 92, element("auto_loop_roll_specific_length", D, 3, 12), E},
      {ch, NOTE, N::loopLock + 7, 100, element("slot_loop_lock", D, 3, 7), T},
      {ch, NOTE, N::keyShift, 101, element("absolute_key_shift", D, 3, 0), fixed("-12")},
      {ch, NOTE, N::keyShift + 12, 113, element("absolute_key_shift", D, 3, 0), fixed("0")},
      {ch, NOTE, N::keyShift + 24, 125, element("absolute_key_shift", D, 3, 0), fixed("12")},
      {ch, CC, N::filterCC, 1, element("deck_filter_auto", D, 3, 0), E},
      {ch, CC, N::pitchCC, 2, element("pitch_slider", D, 3, 0), E},
      {ch, CC, N::volumeCC, 3, element("upfader", D, 3, 0), E},
      {ch, CC, N::stemGainCC + 3, 7, element("codfather_gain", D, 3, 3), E},

      {GLOBAL_CHANNEL, NOTE, G::fxAssign + 4, 4, element("effect_bank_channel_assign", X, 0, 4),
       MULTI},
      {GLOBAL_CHANNEL, NOTE, G::fxAssign + 7 * 1, 7, element("effect_bank_channel_assign", X, 1, 0),
       MULTI},
      {GLOBAL_CHANNEL, NOTE, G::sampleOut + 5, 21,
       element("sample_player_master_output_select", D, 0, 0), fixed("Sample Player Output M")},
      {GLOBAL_CHANNEL, NOTE, G::fxBank + 3, 27, element("select_favorite_fx_bank", X, 0, 0),
       fixed("D")},
      {GLOBAL_CHANNEL, NOTE, G::fxBank + 4, 28, element("save_favorite_fx_bank", X, 0, 0), T},
      {GLOBAL_CHANNEL, NOTE, G::sample + 7, 43, element("sample_player_slot_play", S, 7, 0), E},
      {GLOBAL_CHANNEL, NOTE, G::bank + 3, 47, element("sample_player_bank_select", D, 0, 0),
       fixed("Bank D")},
      {GLOBAL_CHANNEL, NOTE, G::libTab, 48, element("tab_library", D, 0, 0), P},
      {GLOBAL_CHANNEL, NOTE, G::prepareTab, 49, element("library_prepare_tab", D, 0, 0), T},
      {GLOBAL_CHANNEL, NOTE, G::fxEnable + 3 * 1 + 2, 57,
       element("effect_level_1_slot_enable", X, 1, 3), T},
      {GLOBAL_CHANNEL, NOTE, G::fxTap + 1, 59, element("effect_bank_tap_tempo", X, 1, 0), P},
      {GLOBAL_CHANNEL, NOTE, G::libUp, 60, element("library_scroll", D, 0, 0), held("up")},
      {GLOBAL_CHANNEL, NOTE, G::libDown, 61, element("library_scroll", D, 0, 0), held("down")},
      {GLOBAL_CHANNEL, NOTE, G::prepare, 62, element("add_song_to_prepare_crate", D, 0, 0), P},
      {GLOBAL_CHANNEL, NOTE, G::quantize, 63, element("quantize", D, 3, 0), T},
      {GLOBAL_CHANNEL, NOTE, G::sampleMute + 7, 71, element("sample_player_slot_mute", S, 7, 0), T},
      {GLOBAL_CHANNEL, NOTE, G::sampleLoop, 72, element("sample_player_slot_loop", S, 0, 0), T},
      {GLOBAL_CHANNEL, NOTE, G::sampleStop + 7, 87, element("sample_player_slot_stop", S, 7, 0), P},
      {GLOBAL_CHANNEL, NOTE, G::sampleMode, 88, element("sample_player_slot_play_mode", S, 0, 0),
       P},
      {GLOBAL_CHANNEL, NOTE, G::fxBeats, 96,
       element("effect_bank_beats_multiplier_directed_control", X, 0, 0),
       R"(<translation action_on="press" behaviour="decrement"/>)"},
      {GLOBAL_CHANNEL, NOTE, G::fxBeats + 2 * 1 + 1, 99,
       element("effect_bank_beats_multiplier_directed_control", X, 1, 1),
       R"(<translation action_on="press" behaviour="increment"/>)"},
      {GLOBAL_CHANNEL, NOTE, G::sampleNudgeDown + 7, 107, element("pitch_bend_down", S, 7, 0), E},
      {GLOBAL_CHANNEL, NOTE, G::sampleNudgeUp, 108, element("pitch_bend_up", S, 0, 0), E},
      {GLOBAL_CHANNEL, NOTE, G::samplePlayFrom + 7, 123,
       element("sample_player_slot_play_from_selected_index", S, 7, 0), P},
      {GLOBAL_CHANNEL, CC, G::fxDepthCC + 3 * 1 + 2, 25,
       element("effect_level_1_slot_parameter_1", X, 1, 3), E},
      {GLOBAL_CHANNEL, REL, G::libJumpCC, 26, element("library_scroll", D, 0, 0), E},
      {GLOBAL_CHANNEL, CC, G::crossfaderCC, 30, element("crossfader", D, 0, 0), E},
      {GLOBAL_CHANNEL, CC, G::sortCC, 31, element("sort_by", D, 0, 0), E},
      {GLOBAL_CHANNEL, CC, G::sampleLevelCC + 7, 47, element("sample_player_slot_level", S, 7, 0),
       E},
      {GLOBAL_CHANNEL, CC, G::samplerVolumeCC, 48, element("sample_player_volume", D, 0, 0), E},
  };
  // Built with the default groups, so a row whose group were off by default would fail at the
  // lookup.
  const std::map<Key, MappingEntry> doc = byKey(buildXml());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.element + " on channel " + std::to_string(r.channel));
    EXPECT_EQ(r.number, r.literal);
    // Looked up by the literal, not by the computed number: a wrong constant fails the line above,
    // while the document is still checked at the number it must have.
    const auto it = doc.find({r.channel, r.ev == NOTE, r.literal});
    // An assertion that fails leaves the whole test, so the rows after a missing entry are not
    // checked in that run.
    ASSERT_NE(it, doc.end());
    const MappingEntry& e = it->second;
    // The entry holds the attribute as it is written in the document, so the apostrophe is
    // compared in its escaped form.
    EXPECT_EQ(e.dataType, r.ev == NOTE ? ""
                          : r.ev == CC ? "Absolute 7"
                                       : "Relative 2&apos;s Complement");
    // The line breaks and indents at both ends pin whole lines: the translation has to come
    // directly after its element. The rest of the entry, feedback outputs included, is not looked
    // at here.
    EXPECT_NE(
        e.text.find("\n            " + r.element + "\n                " + r.translation + "\n"),
        std::string::npos)
        << e.text;
  }
}

TEST(MappingBindings, FeedbackOutputs) {
  const std::string onOff =
      "                    <alias name=\"on\" value=\"127\"/>\n"
      "                    <alias name=\"off\" value=\"0\"/>\n";
  const std::string disabled = "                    <alias name=\"disabled\" value=\"0\"/>\n";
  // Leaves the element open after its translation, so each row adds the closing tag, and a row
  // with two elements, such as the cue, can chain them.
  const auto out = [](const std::string& open, const std::string& aliases) {
    return "            " + open + "\n                <translation action_on=\"any\">\n" + aliases +
           "                </translation>\n";
  };
  // Writes the aliases in the order given, which is part of what is compared.
  const auto choice = [](std::initializer_list<std::pair<const char*, int>> list) {
    std::string s;
    for (const auto& [name, value] : list) {
      s += "                    <alias name=\"" + std::string(name) + "\" value=\"" +
           std::to_string(value) + "\"/>\n";
    }
    return s;
  };
  const std::string D = "Default", X = "DJ Effects";
  // In the lists of choices only the note's own choice gets 127. Note 18 is sampleOut + 2, since
  // sampleOut + 5 is 21, so the third output is lit; note 24 is fxBank + 0, so "A" is lit and
  // "Off", though first in the list, stays 0. The ids may differ from those on the input side:
  // quantize has deck_id 3 there and 0 here.
  const struct {
    Key key;
    std::string outputs;  // everything between the output userio lines
  } rows[] = {
      {{11, true, 38},
       out(element("cue_point", D, 2, 2), onOff + disabled) + "            </cue_point>\n" +
           out(element("cue_point_set", D, 2, 2), onOff) + "            </cue_point_set>\n"},
      {{11, true, 65},
       out(element("load_track_feedback", D, 2, 0), onOff) +
           "            </load_track_feedback>\n"},
      {{11, true, 79},
       out(element("musical_key_sync", D, 2, 0), onOff + disabled) +
           "            </musical_key_sync>\n"},
      {{13, true, 37},
       out(element("sample_player_slot_play", "Sample Player", 1, 1), onOff) +
           "            </sample_player_slot_play>\n"},
      {{13, true, 18},
       out(element("sample_player_master_output_select", D, 0, 0),
           choice({{"Sample Player Output 1", 0},
                   {"Sample Player Output 2", 0},
                   {"Sample Player Output 3", 127},
                   {"Sample Player Output 4", 0},
                   {"Sample Player Output A", 0},
                   {"Sample Player Output M", 0}})) +
           "            </sample_player_master_output_select>\n"},
      {{13, true, 44},
       out(element("sample_player_bank_select", D, 0, 0),
           choice({{"Bank A", 127}, {"Bank B", 0}, {"Bank C", 0}, {"Bank D", 0}})) +
           "            </sample_player_bank_select>\n"},
      {{13, true, 24},
       out(element("select_favorite_fx_bank", X, 0, 0),
           choice({{"Off", 0}, {"A", 127}, {"B", 0}, {"C", 0}, {"D", 0}})) +
           "            </select_favorite_fx_bank>\n"},
      {{13, true, 63}, out(element("quantize", D, 0, 0), onOff) + "            </quantize>\n"},
  };
  const std::map<Key, MappingEntry> doc = byKey(buildXml());
  for (const auto& r : rows) {
    const auto it = doc.find(r.key);
    ASSERT_NE(it, doc.end());
    const std::string& text = it->second.text;
    const size_t from = text.find("        <userio event=\"output\">\n");
    ASSERT_NE(from, std::string::npos) << text;
    // Cuts out what lies between the opening and closing lines of the first output block, both
    // lines excluded. The comparison is exact, so an added element or alias fails too, unlike the
    // search in the binding test.
    const size_t begin = text.find('\n', from) + 1;
    const size_t end = text.find("        </userio>\n", begin);
    ASSERT_NE(end, std::string::npos) << text;
    EXPECT_EQ(text.substr(begin, end - begin), r.outputs) << text;
  }
}

TEST(MappingBindings, NoNumberTwiceOnOneChannelForOneEventType) {
  // This and the "no groups" case spell out six flags. A flag added to Groups needs a value in
  // both, or the case names stop being true.
  const Groups all{true, true, true, true, true, true};
  const struct {
    const char* name;
    std::optional<JumpSize> jump;
    Groups groups;
  } cases[] = {
      {"defaults", JUMP_SIZE, Groups()},
      {"every group", JUMP_SIZE, all},
      {"no groups", std::nullopt, {false, false, false, false, false, false}},
  };
  // The four deck channels, 9 and 11 being the fourth and third decks, and the global channel 13.
  const std::set<int> channels = {9, 11, 13, 14, 15};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<Key, int> seen;
    // Walks the entries themselves and not byKey, which would have dropped the very duplicates
    // being counted.
    for (const MappingEntry& e : mappingEntries(buildXml(c.jump, c.groups))) {
      EXPECT_EQ(++seen[e.key()], 1) << e.text;
      EXPECT_TRUE(channels.contains(e.channel)) << e.text;
      // A MIDI data byte has seven bits, so 127 is the highest number a note or controller can
      // have.
      EXPECT_TRUE(e.number >= 0 && e.number <= 127) << e.text;
    }
  }
  // A note and a controller may share a number: global note 48 and controller 48.
  const std::set<Key> doc = keys(buildXml());
  EXPECT_TRUE(doc.contains({13, true, 48}));
  EXPECT_TRUE(doc.contains({13, false, 48}));
}

// Each group flag adds or removes exactly its own numbers, on every deck channel.
TEST(MappingBindings, GroupsGateExactlyTheirNumbers) {
  // Both ends are included: range(101, 125) is 25 numbers.
  const auto range = [](int first, int last) {
    std::vector<int> v;
    for (int n = first; n <= last; ++n) v.push_back(n);
    return v;
  };
  const auto join = [](std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    // A pointer to member, so one loop can switch whichever flag the row names.
    bool Groups::*flag;
    std::vector<int> deckNotes;
    std::vector<int> deckCCs;
    std::vector<int> globalNotes;
    std::vector<int> globalCCs;
  };
  // Deck numbers count once per deck channel and global ones once. For "library" that is 4 * (1 +
  // 2) + 5 + 3 = 20 keys. The loop ranges leave out 14 and 15, which belong to "nudge".
  const Case cases[] = {
      {"cue", &Groups::cue, {78}, {}, {}, {}},
      {"pitch", &Groups::pitch, range(101, 125), {}, {}, {}},
      {"loop", &Groups::loop, join(join(range(0, 13), range(16, 35)), range(93, 100)), {}, {}, {}},
      {"nudge", &Groups::nudge, {14, 15}, {}, {}, {}},
      {"library", &Groups::library, {65}, {2, 3}, {48, 49, 60, 61, 62}, {26, 30, 31}},
      {"test", &Groups::test, {67}, {}, {}, {}},
  };
  const Groups defaults;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both copies start from the defaults and differ in this one flag, so the result is the same
    // whether the flag is on or off by default.
    Groups on = defaults;
    on.*c.flag = true;
    Groups off = defaults;
    off.*c.flag = false;
    const std::set<Key> with = keys(buildXml(JUMP_SIZE, on));
    const std::set<Key> without = keys(buildXml(JUMP_SIZE, off));

    std::set<Key> want;
    for (int ch : DECK_CHANNELS) {
      for (int n : c.deckNotes) want.insert({ch, true, n});
      for (int n : c.deckCCs) want.insert({ch, false, n});
    }
    for (int n : c.globalNotes) want.insert({GLOBAL_CHANNEL, true, n});
    for (int n : c.globalCCs) want.insert({GLOBAL_CHANNEL, false, n});

    std::set<Key> gated;
    for (const Key& k : with) {
      if (!without.contains(k)) gated.insert(k);
    }
    EXPECT_EQ(gated, want);
    // The set above shows only what the flag adds. With it equal to the wanted keys, matching
    // sizes also prove that no key exists solely while the flag is off.
    EXPECT_EQ(with.size(), without.size() + want.size());
  }
}

TEST(MappingBindings, JumpSizeNamesOnlyTheTwoSizeNotes) {
  const std::string defaults = buildXml();
  const std::map<Key, MappingEntry> base = byKey(defaults);
  // The element name, then the value for the smaller step and the value for the larger one, as the
  // text checks below expect.
  const JumpSize custom{"beat_jump_size", "smaller", "larger"};
  const struct {
    const char* name;
    std::optional<JumpSize> jump;
  } cases[] = {{"none", std::nullopt}, {"custom", custom}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::map<Key, MappingEntry> doc = byKey(buildXml(c.jump, Groups()));
    // Collects default keys that are gone or whose text differs. A key found only in the new
    // document is not seen by this loop; the size check below catches it.
    std::set<Key> changed;
    for (const auto& [k, e] : base) {
      const auto it = doc.find(k);
      if (it == doc.end() || it->second.text != e.text) changed.insert(k);
    }
    std::set<Key> want;
    for (int ch : DECK_CHANNELS) {
      want.insert({ch, true, N::jumpSizeDown});
      want.insert({ch, true, N::jumpSizeUp});
    }
    EXPECT_EQ(changed, want);
    // Without a jump size the two notes vanish on four decks, eight entries fewer; a custom one
    // rewrites them in place and the count stays.
    EXPECT_EQ(doc.size(), c.jump ? base.size() : base.size() - want.size());
    if (!c.jump) continue;
    for (int deck = 0; deck < 4; ++deck) {
      const int ch = DECK_CHANNELS[deck];
      // std::pair deduces const char* for both literals, so the two pairs have one type and can
      // share a braced list although the words differ in length.
      for (const auto& [n, value] :
           {std::pair{N::jumpSizeDown, "smaller"}, std::pair{N::jumpSizeUp, "larger"}}) {
        // at throws when the key is missing, which fails the test instead of reading a made-up
        // entry.
        const std::string& text = doc.at({ch, true, n}).text;
        EXPECT_NE(text.find(element("beat_jump_size", "Default", deck, 0) + "\n                " +
                            fixed(value) + "\n            </beat_jump_size>\n"),
                  std::string::npos)
            << text;
      }
    }
  }
}

}  // namespace
}  // namespace marovek

/*
 * Builds the text of a MIDI mapping document for Serato: control elements that tie a channel and
 * number to named click elements and, where wanted, output elements for feedback. buildXml owns
 * the string and lends it to a Doc, then deckSection runs once per deck channel and globalSection
 * once after them. Text is only ever appended, so the order of calls is the order in the document.
 * Translation and alias views made by a Doc live in its scratch strings and must be used up before
 * the same scratch is filled again.
 */
#include "tools/core/host/Mapping.h"

#include <charconv>
#include <initializer_list>
#include <span>

namespace marovek::Mapping {
namespace {

// Installed copies of the document are compared as text, so every byte counts: element and
// attribute order, blanks-only indentation and the line feeds must stay as they are.

constexpr std::string_view EXPLICIT = R"(<translation action_on="any" behaviour="explicit"/>)";
constexpr std::string_view TOGGLE = R"(<translation action_on="press" behaviour="toggle"/>)";
constexpr std::string_view PRESS = R"(<translation action_on="press" behaviour="explicit"/>)";
constexpr std::string_view MULTI_TOGGLE =
    R"(<translation action_on="press" behaviour="multi_toggle"/>)";

// Four blanks per level: control at 4, userio at 8, the named element at 12, its translation at
// 16, aliases and curves at 20.
constexpr std::string_view IND4 = "    ";
constexpr std::string_view IND8 = "        ";
constexpr std::string_view IND12 = "            ";
constexpr std::string_view IND16 = "                ";
constexpr std::string_view IND20 = "                    ";

// Alias lines, each already indented to its level.
constexpr std::string_view onOff =
    "                    <alias name=\"on\" value=\"127\"/>\n"
    "                    <alias name=\"off\" value=\"0\"/>";
// "disabled" sends 0 just as "off" does, so the device cannot tell these two states apart by
// value.
constexpr std::string_view onOffDisabled =
    "                    <alias name=\"on\" value=\"127\"/>\n"
    "                    <alias name=\"off\" value=\"0\"/>\n"
    "                    <alias name=\"disabled\" value=\"0\"/>";

constexpr std::string_view DEFAULT = "Default";
constexpr std::string_view SAMPLER = "Sample Player";
constexpr std::string_view EFFECTS = "DJ Effects";

// Measured size of the largest document (test group on) plus some headroom, so the text is
// built in one allocation.
constexpr size_t RESERVE = 320 * 1024;

// note is written as "Note On"; the other three are all "Control Change" and differ only in the
// data_type attribute.
enum class Event { note, cc, cc14, ccRelative };

// The three attributes that address a control. deck is written as deck_id but counts a deck only
// in the Default set: with SAMPLER it is the sample slot, with EFFECTS the effects unit.
struct Attrs {
  std::string_view set;
  int deck;
  int slot;
};

// An output element; without attributes of its own it reports the click element's.
struct Output {
  std::string_view name;
  // Pasted as it stands, so the lines must bring their own indentation and the last one must have
  // no line feed; close() adds that.
  std::string_view aliases;
  std::optional<Attrs> attrs = std::nullopt;
};

// Decimal text of a small integer, kept on the stack.
class Dec {
 public:
  // 12 characters hold the longest 32-bit value, "-2147483648" with 11. No terminator is written,
  // so the length comes from end_, which points into this object's own buffer: a Dec is used in
  // place as a temporary, not copied.
  explicit Dec(int v) : end_(std::to_chars(buf_, buf_ + sizeof buf_, v).ptr) {}
  operator std::string_view() const { return {buf_, static_cast<size_t>(end_ - buf_)}; }

 private:
  char buf_[12];
  char* end_;
};

// The comma fold appends the parts from left to right. Nothing is escaped, so names and values
// must already be fit for XML, including those of the caller's JumpSize.
template <class... Parts>
void append(std::string& s, const Parts&... parts) {
  (s.append(std::string_view(parts)), ...);
}

// Each text brings its own leading blank, so open() can paste it straight after the event_type
// quote and a note leaves no gap.
std::string_view dataType(Event event) {
  switch (event) {
    case Event::note:
      return "";
    case Event::cc:
      return " data_type=\"Absolute 7\"";
    case Event::cc14:
      return " data_type=\"Absolute 14\"";
    case Event::ccRelative:
      return " data_type=\"Relative 2&apos;s Complement\"";
  }
  // Reached only by a value outside the enum.
  return "";
}

// Writes control entries to the end of a string it does not own, which must outlive it.
// Translations and alias lists have separate scratch, so one of each can be passed to the same
// entry() whatever order the arguments are evaluated in.
class Doc {
 public:
  explicit Doc(std::string& out) : o_(out) {}

  // One control entry with a single click element.
  void entry(int channel, Event event, int number, std::string_view name, Attrs attrs,
             std::string_view translation, std::initializer_list<Output> outputs = {}) {
    open(channel, event, number);
    click(name, attrs, translation);
    close(outputs, attrs);
  }

  // Entries with several click elements are written in three steps.
  void open(int channel, Event event, int number) {
    // Leaves both the control and its click userio element open: at least one click() is expected
    // next, and then exactly one close().
    const std::string_view type = event == Event::note ? "Note On" : "Control Change";
    append(o_, IND4, "<control channel=\"", Dec(channel), "\" event_type=\"", type, "\"",
           dataType(event), " control=\"", Dec(number), "\">\n", IND8,
           "<userio event=\"click\">\n");
  }

  void click(std::string_view name, Attrs attrs, std::string_view translation) {
    element(name, attrs);
    // Only the first line of the translation is indented here; one of several lines, as from
    // held(), must indent the rest itself.
    append(o_, IND16, translation, "\n", IND12, "</", name, ">\n");
  }

  void close(std::initializer_list<Output> outputs, Attrs clickAttrs) {
    append(o_, IND8, "</userio>\n");
    // Without outputs the whole output element is left out, not written empty. clickAttrs is then
    // unused.
    if (outputs.size() > 0) {
      append(o_, IND8, "<userio event=\"output\">\n");
      for (const Output& out : outputs) {
        // An output without its own attributes takes clickAttrs; after several clicks the caller
        // thus decides which of them is reported.
        element(out.name, out.attrs.value_or(clickAttrs));
        append(o_, IND16, "<translation action_on=\"any\">\n", out.aliases, "\n", IND16,
               "</translation>\n", IND12, "</", out.name, ">\n");
      }
      append(o_, IND8, "</userio>\n");
    }
    append(o_, IND4, "</control>\n");
  }

  // Translations and alias lists that carry a value are built in scratch space reused for
  // every entry; each is consumed before the next one is made.
  std::string_view staticValue(std::string_view prefix, std::string_view value) {
    // Clearing ends the life of the view returned before by staticValue(), behaviour() or held(),
    // so neither argument may point into tr_. With "Bank " and "A" the result holds
    // static_value="Bank A".
    tr_.clear();
    append(tr_, R"(<translation action_on="press" behaviour="static" static_value=")", prefix,
           value, "\"/>");
    return tr_;
  }

  // The temporary Dec lasts until the digits have been copied to tr_, so the returned view does
  // not depend on it.
  std::string_view staticValue(int value) { return staticValue({}, Dec(value)); }

  std::string_view behaviour(std::string_view name) {
    tr_.clear();
    append(tr_, R"(<translation action_on="press" behaviour=")", name, "\"/>");
    return tr_;
  }

  // Sent repeatedly while the note is held.
  std::string_view held(std::string_view value) {
    tr_.clear();
    // The first line has no indentation because click() supplies it.
    append(tr_, R"(<translation action_on="hold" behaviour="static" static_value=")", value,
           "\">\n", IND20, R"(<curve type="reverse_ease_in" begin="0.5" end="2"/>)", "\n", IND16,
           "</translation>");
    return tr_;
  }

  // One alias per choice, 127 on the entry's own choice.
  std::string_view choices(std::string_view prefix, std::span<const std::string_view> all,
                           size_t own) {
    // With "Bank ", the list A to D and own = 1, the lines are "Bank A" 0, "Bank B" 127, "Bank C"
    // 0 and "Bank D" 0. The line feed goes before every line but the first, so that none trails.
    al_.clear();
    for (size_t i = 0; i < all.size(); ++i) {
      append(al_, i > 0 ? "\n" : "", IND20, "<alias name=\"", prefix, all[i],
             i == own ? "\" value=\"127\"/>" : "\" value=\"0\"/>");
    }
    return al_;
  }

 private:
  // Writes the opening tag only; click() and close() write the closing one after the translation.
  void element(std::string_view name, Attrs a) {
    append(o_, IND12, "<", name, " deck_set=\"", a.set, "\" deck_id=\"", Dec(a.deck),
           "\" slot_id=\"", Dec(a.slot), "\">\n");
  }

  std::string& o_;
  std::string tr_;
  std::string al_;
};

// Writes one deck's entries on its own channel. d serves both as index into DECK_CHANNELS and as
// deck_id, so it must be inside that array. The groups and jump only leave entries out or in;
// those that remain keep their relative order.
void deckSection(Doc& doc, int d, const std::optional<JumpSize>& jump, const Groups& groups) {
  const int ch = DECK_CHANNELS[d];
  const auto at = [d](int slot) { return Attrs{DEFAULT, d, slot}; };
  const Event note = Event::note;
  // A toggle whose state Serato reports back under its own name.
  const auto toggle = [&](int number, std::string_view name, int slot = 0) {
    doc.entry(ch, note, number, name, at(slot), TOGGLE, {{name, onOff}});
  };

  // Eight consecutive notes from each base, note base + k for slot k. The cue point note feeds two
  // outputs: the state of the point and whether it is set.
  for (int k = 0; k < 8; ++k) {
    doc.entry(ch, note, N::cue + k, "cue_point", at(k), EXPLICIT,
              {{"cue_point", onOffDisabled}, {"cue_point_set", onOff}});
    doc.entry(ch, note, N::cueDelete + k, "cue_point_delete", at(k), PRESS);
  }
  for (int k = 0; k < 4; ++k) {
    toggle(N::stem + k, "codfather_st", k);
    toggle(N::stemFx + k, "codfather_fx", k);
  }
  doc.entry(ch, note, N::instantDouble, "instant_double", at(0), PRESS);
  toggle(N::play, "play");
  doc.entry(ch, note, N::jumpBack, "beat_jump", at(0), doc.staticValue({}, "backward"));
  doc.entry(ch, note, N::jumpFwd, "beat_jump", at(0), doc.staticValue({}, "forward"));
  // Without a jump size the two notes are not mapped at all. The element name and both values come
  // from the caller.
  if (jump) {
    doc.entry(ch, note, N::jumpSizeDown, jump->el, at(0), doc.staticValue({}, jump->dn));
    doc.entry(ch, note, N::jumpSizeUp, jump->el, at(0), doc.staticValue({}, jump->up));
  }
  toggle(N::slip, "slip_mode");
  toggle(N::keylock, "keylock");
  toggle(N::sync, "sync");
  doc.entry(ch, note, N::syncOff, "sync_off", at(0), PRESS);
  doc.entry(ch, Event::cc, N::filterCC, "deck_filter_auto", at(0), EXPLICIT);
  if (groups.library) {
    doc.entry(ch, note, N::loadTrack, "load_track", at(0), PRESS, {{"load_track_feedback", onOff}});
    // One controller drives two elements, the pickup position at slot 2 and the slider at slot 0,
    // hence the three steps. The test group changes the data type to 14 bits, not the controller
    // number.
    doc.open(ch, groups.test ? Event::cc14 : Event::cc, N::pitchCC);
    doc.click("per_deck_pitch_slider_pickup_position", at(2), EXPLICIT);
    doc.click("pitch_slider", at(0), EXPLICIT);
    doc.close({}, at(0));
    doc.entry(ch, Event::cc, N::volumeCC, "upfader", at(0), EXPLICIT);
  }
  doc.entry(ch, note, N::keySync, "musical_key_sync", at(0), TOGGLE,
            {{"musical_key_sync", onOffDisabled}});
  if (groups.nudge) {
    doc.entry(ch, note, N::bendDown, "pitch_bend_down", at(0), EXPLICIT);
    doc.entry(ch, note, N::bendUp, "pitch_bend_up", at(0), EXPLICIT);
  }
  if (groups.cue) {
    doc.entry(ch, note, N::cueButton, "cue", at(0), EXPLICIT, {{"cue", onOff}});
  }
  if (groups.pitch) {
    // 25 notes for shifts from -12 to 12: k = 0 gives -12, k = 12 gives 0 and k = 24 gives 12.
    for (int k = 0; k < 25; ++k) {
      doc.entry(ch, note, N::keyShift + k, "absolute_key_shift", at(0), doc.staticValue(k - 12));
    }
  }
  if (groups.loop) {
    for (int k = 0; k < 8; ++k) {
      doc.entry(ch, note, N::slotLoop + k, "slot_loop", at(k), PRESS);
      doc.entry(ch, note, N::slotReloop + k, "slot_reloop", at(k), PRESS, {{"slot_reloop", onOff}});
      doc.entry(ch, note, N::loopSlotSet + k, "loop_slot_set", at(k), PRESS);
      doc.entry(ch, note, N::loopLock + k, "slot_loop_lock", at(k), TOGGLE);
      // Clear notes exist for slots 0 to 5 only, unlike the other loop entries, which cover all
      // eight.
      if (k <= 5) doc.entry(ch, note, N::loopClear + k, "loop_slot_clear", at(k), PRESS);
    }
    doc.entry(ch, note, N::reloopExit, "reloop_or_exit", at(0), PRESS, {{"reloop_or_exit", onOff}});
    doc.entry(ch, note, N::loopHalf, "loop_length_half", at(0), PRESS);
    doc.entry(ch, note, N::loopDouble, "loop_length_double", at(0), PRESS);
    toggle(N::autoLoop, "auto_loop_enable");
  }
  toggle(N::silentCue, "deck_mute");
  for (int k = 0; k < 4; ++k) {
    doc.entry(ch, Event::cc, N::stemGainCC + k, "codfather_gain", at(k), EXPLICIT);
  }
  if (groups.test) toggle(N::muteTest, "mute");
  for (int k = 0; k < 13; ++k) {
    doc.entry(ch, note, N::roll + k, "auto_loop_roll_specific_length", at(k), EXPLICIT,
              {{"auto_loop_roll_specific_length", onOff}});
  }
}

// Global notes that each select one choice, from all[from] on, and report the selection back
// as one alias per choice.
void choiceEntries(Doc& doc, int first, std::string_view name, Attrs attrs, std::string_view prefix,
                   std::span<const std::string_view> all, size_t from) {
  // The note counts from `from`, while the alias list always covers the whole of all. For the
  // effect banks, from = 1: "A" at i = 1 is sent by note first + 0, and its list still starts with
  // "Off" at 0.
  for (size_t i = from; i < all.size(); ++i) {
    doc.entry(GLOBAL_CHANNEL, Event::note, first + static_cast<int>(i - from), name, attrs,
              doc.staticValue(prefix, all[i]), {{name, doc.choices(prefix, all, i)}});
  }
}

// Writes the entries that share the global channel: sampler, library, effects and quantize. The
// sampler and effects parts put their own index where a deck number would stand.
void globalSection(Doc& doc, const Groups& groups) {
  const int ch = GLOBAL_CHANNEL;
  const Event note = Event::note;
  const Attrs none{DEFAULT, 0, 0};

  // The click addresses slot_id 0 but the feedback slot_id 1, so the output needs attributes of
  // its own.
  for (int s = 0; s < 8; ++s) {
    doc.entry(ch, note, G::sample + s, "sample_player_slot_play", {SAMPLER, s, 0}, EXPLICIT,
              {{"sample_player_slot_play", onOff, Attrs{SAMPLER, s, 1}}});
  }
  doc.entry(ch, Event::cc, G::samplerVolumeCC, "sample_player_volume", none, EXPLICIT);
  for (int s = 0; s < 8; ++s) {
    const Attrs slot{SAMPLER, s, 0};
    doc.entry(ch, Event::cc, G::sampleLevelCC + s, "sample_player_slot_level", slot, EXPLICIT);
    doc.entry(ch, note, G::sampleMute + s, "sample_player_slot_mute", slot, TOGGLE,
              {{"sample_player_slot_mute", onOff}});
    doc.entry(ch, note, G::sampleLoop + s, "sample_player_slot_loop", slot, TOGGLE,
              {{"sample_player_slot_loop", onOff}});
    doc.entry(ch, note, G::sampleStop + s, "sample_player_slot_stop", slot, PRESS);
    doc.entry(ch, note, G::sampleMode + s, "sample_player_slot_play_mode", slot, PRESS);
    doc.entry(ch, note, G::samplePlayFrom + s, "sample_player_slot_play_from_selected_index", slot,
              PRESS);
    doc.entry(ch, note, G::sampleNudgeDown + s, "pitch_bend_down", slot, EXPLICIT);
    doc.entry(ch, note, G::sampleNudgeUp + s, "pitch_bend_up", slot, EXPLICIT);
  }

  static constexpr std::array<std::string_view, 6> outputs{"1", "2", "3", "4", "A", "M"};
  choiceEntries(doc, G::sampleOut, "sample_player_master_output_select", none,
                "Sample Player Output ", outputs, 0);
  static constexpr std::array<std::string_view, 4> banks{"A", "B", "C", "D"};
  choiceEntries(doc, G::bank, "sample_player_bank_select", none, "Bank ", banks, 0);

  if (groups.library) {
    doc.entry(ch, note, G::libUp, "library_scroll", none, doc.held("up"));
    doc.entry(ch, note, G::libDown, "library_scroll", none, doc.held("down"));
    doc.entry(ch, Event::ccRelative, G::libJumpCC, "library_scroll", none, EXPLICIT);
    doc.entry(ch, note, G::prepare, "add_song_to_prepare_crate", none, PRESS);
    doc.entry(ch, note, G::libTab, "tab_library", none, PRESS);
    doc.entry(ch, Event::cc, G::sortCC, "sort_by", none, EXPLICIT);
    doc.entry(ch, note, G::prepareTab, "library_prepare_tab", none, TOGGLE);
    doc.entry(ch, Event::cc, G::crossfaderCC, "crossfader", none, EXPLICIT);
  }

  for (int u = 0; u < 2; ++u) {
    const auto fx = [u](int slot) { return Attrs{EFFECTS, u, slot}; };
    // Three consecutive numbers per unit: u = 1, k = 2 lands on base + 5. Slot ids start at 1
    // here, hence k + 1.
    for (int k = 0; k < 3; ++k) {
      doc.entry(ch, note, G::fxEnable + 3 * u + k, "effect_level_1_slot_enable", fx(k + 1), TOGGLE,
                {{"effect_level_1_slot_enable", onOff}});
      doc.entry(ch, Event::cc, G::fxDepthCC + 3 * u + k, "effect_level_1_slot_parameter_1",
                fx(k + 1), EXPLICIT);
    }
    doc.entry(ch, note, G::fxTap + u, "effect_bank_tap_tempo", fx(0), PRESS);
    // The stride is 7 though only five notes are written per unit: offsets 0 to 4 for the first
    // and 7 to 11 for the second.
    for (int k = 0; k < 5; ++k) {
      doc.entry(ch, note, G::fxAssign + 7 * u + k, "effect_bank_channel_assign", fx(k),
                MULTI_TOGGLE, {{"effect_bank_channel_assign", onOff}});
    }
    constexpr std::string_view beats = "effect_bank_beats_multiplier_directed_control";
    // Two notes per unit, decrement then increment: offsets 0 and 1 for the first unit, 2 and 3
    // for the second. The direction also sets the slot id, 0 or 1.
    doc.entry(ch, note, G::fxBeats + 2 * u, beats, fx(0), doc.behaviour("decrement"));
    doc.entry(ch, note, G::fxBeats + 2 * u + 1, beats, fx(1), doc.behaviour("increment"));
  }

  // "Off" is offered in the feedback list but never sent.
  static constexpr std::array<std::string_view, 5> fxBanks{"Off", "A", "B", "C", "D"};
  choiceEntries(doc, G::fxBank, "select_favorite_fx_bank", {EFFECTS, 0, 0}, "", fxBanks, 1);

  // One note sets quantize on all four decks; the first deck reports the state.
  doc.open(ch, note, G::quantize);
  for (int d = 0; d < 4; ++d) doc.click("quantize", {DEFAULT, d, 0}, TOGGLE);
  // none holds the Default set with deck 0 and slot 0, the same attributes as the first click,
  // which makes that deck the one reported.
  doc.close({{"quantize", onOff}}, none);

  // The four bank choices above take offsets 0 to 3, so 4 is the next one; another bank in the
  // list would collide with it.
  doc.entry(ch, note, G::fxBank + 4, "save_favorite_fx_bank", {EFFECTS, 0, 0}, TOGGLE);
}

}  // namespace

// The result depends only on the arguments and the constants, so equal arguments give equal text,
// as the comparison with installed copies needs.
std::string buildXml(const std::optional<JumpSize>& jump, const Groups& groups) {
  std::string out;
  out.reserve(RESERVE);
  out += "<midi app=\"";
  out += APP;
  out += "\">\n";
  Doc doc(out);
  // Decks go in the order of DECK_CHANNELS. The quantize entry in globalSection counts its four
  // decks separately, so a change to the array must be matched there.
  for (int d = 0; d < static_cast<int>(DECK_CHANNELS.size()); ++d) {
    deckSection(doc, d, jump, groups);
  }
  globalSection(doc, groups);
  out += "</midi>\n";
  return out;
}

}  // namespace marovek::Mapping

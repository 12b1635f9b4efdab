/*
 * Maps the core's JSON onto the status and preset structures. Each decoder pairs a list of field
 * names with the members to fill, and most are templates that serve both the direct text reader
 * and the parsed JS tree. Status has a separate overload for each source, because only the tree
 * version tolerates unreadable pad colours. The hash at the end lets preset items be used as keys.
 */
#include "tools/app/Status.h"

#include "tools/app/Decode.h"

namespace marovek::app {

template <class Src>
static bool decodeValue(Src& v, Status::Serato& o) {
  // Names and members are matched by position, here and in the decoders below: add or move a field
  // in both lists at once.
  return decodeFields(v, {"running", "paired", "otherRemotes", "audioStuck"}, o.running, o.paired,
                      o.otherRemotes, o.audioStuck);
}

template <class Src>
static bool decodeValue(Src& v, Status::IPhone& o) {
  return decodeFields(v, {"cable", "midi", "wifi"}, o.cable, o.midi, o.wifi);
}

template <class Src>
static bool decodeValue(Src& v, Status::Mapping& o) {
  return decodeFields(v, {"installed", "consent", "theirs", "conflicts"}, o.installed, o.consent,
                      o.theirs, o.conflicts);
}

template <class Src>
static bool decodeValue(Src& v, Status::Deck& o) {
  return decodeFields(v, {"title", "artist", "bpm", "waveform"}, o.title, o.artist, o.bpm,
                      o.waveform);
}

template <class Src>
static bool decodeValue(Src& v, Status::Device& o) {
  return decodeFields(v, {"id", "name", "trusted", "online", "asked", "requested"}, o.id, o.name,
                      o.trusted, o.online, o.asked, o.requested);
}

template <class Src>
static bool decodeValue(Src& v, Status::PadColors& o) {
  return decodeFields(v, {"c", "D"}, o.c, o.D);
}

template <class Src>
static bool decodeValue(Src& v, Status::Engine& o) {
  return decodeFields(v, {"now", "available", "fellBack"}, o.now, o.available, o.fellBack);
}

template <class Src>
static bool decodeValue(Src& v, PresetList::Item& o) {
  return decodeFields(v, {"file", "k", "c", "key", "n"}, o.file, o.k, o.c, o.key, o.n);
}

template <class Src>
static bool decodeValue(Src& v, PresetList::Deck& o) {
  return decodeFields(v, {"file", "title", "artist", "key"}, o.file, o.title, o.artist, o.key);
}

bool decodeValue(const JS& v, Status& o) {
  // Any failure here or in the last call rejects the whole status. By the last call these members
  // are already filled, so `o` is only meaningful when the result is true.
  if (!decodeFields(v, {"devices", "pads", "padRoles"}, o.devices, o.pads, o.padRoles))
    return false;
  // The pad table's colours come from the phone as it sent them; one odd value there must not
  // make the whole status unreadable (and the core look unreachable), so it is read as absent.
  if (!decodeFields(v, {"padColors"}, o.padColors)) o.padColors.reset();
  return decodeFields(v, {"engine", "dir", "serato", "iphone", "mapping", "decks", "presets"},
                      o.engine, o.dir, o.serato, o.iphone, o.mapping, o.decks, o.presets);
}

// On the fast path the colours are a field like any other: when they do not decode, the tree
// decides (and leaves them out).
static bool decodeValue(TextReader& v, Status& o) {
  // Lists the same fields as the tree version in one call. A new field has to go into both, or the
  // result would depend on which path read the text.
  return decodeFields(v,
                      {"devices", "pads", "padRoles", "padColors", "engine", "dir", "serato",
                       "iphone", "mapping", "decks", "presets"},
                      o.devices, o.pads, o.padRoles, o.padColors, o.engine, o.dir, o.serato,
                      o.iphone, o.mapping, o.decks, o.presets);
}

template <class Src>
static bool decodePresets(Src& v, PresetList& o) {
  // One list is enough for both sources, as no field here needs lenient treatment.
  return decodeFields(v, {"presets", "decks"}, o.presets, o.decks);
}

static bool decodeValue(TextReader& v, PresetList& o) { return decodePresets(v, o); }

bool decodeValue(const JS& v, PresetList& o) { return decodePresets(v, o); }

std::optional<Status> Status::decode(std::string_view body) { return decodeText<Status>(body); }

std::optional<PresetList> PresetList::decode(std::string_view body) {
  return decodeText<PresetList>(body);
}

}  // namespace marovek::app

size_t std::hash<marovek::app::PresetList::Item>::operator()(
    const marovek::app::PresetList::Item& item) const noexcept {
  size_t h = std::hash<std::string>{}(item.file);
  // Each step mixes in the hash so far, so order matters: the notes 1, 2 and 2, 1 normally hash
  // differently. Whatever is mixed in must also count in the items' equality, or equal items could
  // get different hashes.
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  for (int64_t key : item.k) mix(std::hash<int64_t>{}(key));
  mix(item.k.size());
  mix(std::hash<int64_t>{}(item.c));
  mix(std::hash<std::string>{}(item.key));
  // The added 1 tells a stored 0 from an absent value where integers hash to themselves: they mix
  // in 1 and 0.
  mix(item.n ? std::hash<int64_t>{}(*item.n) + 1 : 0);
  return h;
}

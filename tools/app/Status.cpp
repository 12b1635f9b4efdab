#include "tools/app/Status.h"

#include "tools/app/Decode.h"

namespace marovek::app {



static bool decodeValue(const JS& v, Status::Serato& out) {
  Fields f(v);
  f.req("running", out.running);
  f.req("paired", out.paired);
  f.opt("otherRemotes", out.otherRemotes);
  f.opt("audioStuck", out.audioStuck);
  return f.ok;
}

static bool decodeValue(const JS& v, Status::IPhone& out) {
  Fields f(v);
  f.req("cable", out.cable);
  f.req("midi", out.midi);
  f.req("wifi", out.wifi);
  return f.ok;
}

static bool decodeValue(const JS& v, Status::Mapping& out) {
  Fields f(v);
  f.req("installed", out.installed);
  f.opt("consent", out.consent);
  f.opt("theirs", out.theirs);
  f.opt("conflicts", out.conflicts);
  return f.ok;
}

static bool decodeValue(const JS& v, Status::Deck& out) {
  Fields f(v);
  f.req("title", out.title);
  f.req("artist", out.artist);
  f.req("bpm", out.bpm);
  f.req("waveform", out.waveform);
  return f.ok;
}

static bool decodeValue(const JS& v, Status::Device& out) {
  Fields f(v);
  f.req("id", out.id);
  f.req("name", out.name);
  f.req("trusted", out.trusted);
  f.req("online", out.online);
  f.req("asked", out.asked);
  f.opt("requested", out.requested);
  return f.ok;
}

static bool decodeValue(const JS& v, Status::PadColors& out) {
  Fields f(v);
  f.opt("c", out.c);
  f.opt("D", out.D);
  return f.ok;
}

static bool decodeValue(const JS& v, Status::Engine& out) {
  Fields f(v);
  f.req("now", out.now);
  f.req("available", out.available);
  f.opt("fellBack", out.fellBack);
  return f.ok;
}

static bool decodeValue(const JS& v, PresetList::Item& out) {
  Fields f(v);
  f.req("file", out.file);
  f.req("k", out.k);
  f.req("c", out.c);
  f.req("key", out.key);
  f.opt("n", out.n);
  return f.ok;
}

static bool decodeValue(const JS& v, PresetList::Deck& out) {
  Fields f(v);
  f.req("file", out.file);
  f.req("title", out.title);
  f.req("artist", out.artist);
  f.req("key", out.key);
  return f.ok;
}



bool decodeValue(const JS& v, Status& out) {
  Fields f(v);
  f.opt("devices", out.devices);
  f.opt("pads", out.pads);
  f.opt("padRoles", out.padRoles);
  // The pad table's colours come from the phone as it sent them; one odd value there must not
  // make the whole status unreadable (and the core look unreachable), so it is read as absent.
  if (f.ok) {
    Fields colours(v);
    colours.opt("padColors", out.padColors);
    if (!colours.ok) out.padColors.reset();
  }
  f.opt("engine", out.engine);
  f.req("dir", out.dir);
  f.req("serato", out.serato);
  f.req("iphone", out.iphone);
  f.req("mapping", out.mapping);
  f.req("decks", out.decks);
  f.req("presets", out.presets);
  return f.ok;
}

bool decodeValue(const JS& v, PresetList& out) {
  Fields f(v);
  f.req("presets", out.presets);
  f.req("decks", out.decks);
  return f.ok;
}

std::optional<Status> Status::decode(std::string_view body) { return decodeBody<Status>(body); }

std::optional<PresetList> PresetList::decode(std::string_view body) {
  return decodeBody<PresetList>(body);
}

}  // namespace marovek::app

size_t std::hash<marovek::app::PresetList::Item>::operator()(
    const marovek::app::PresetList::Item& item) const noexcept {
  size_t h = std::hash<std::string>{}(item.file);
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  for (int64_t key : item.k) mix(std::hash<int64_t>{}(key));
  mix(item.k.size());
  mix(std::hash<int64_t>{}(item.c));
  mix(std::hash<std::string>{}(item.key));
  mix(item.n ? std::hash<int64_t>{}(*item.n) + 1 : 0);
  return h;
}

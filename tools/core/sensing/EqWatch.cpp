/*
 * Follows the EQ knobs of MIDI sources that have a learned or built-in profile and keeps three
 * band values from 0 to 1 per deck. The receive callback cuts packets down to bytes and posts them
 * to the main queue, where handle() passes control changes either to the running learn session or
 * to control(). scan() keeps the connections in step with the listed sources; it runs on a timer,
 * on endpoint changes and after learning or forgetting. Learned profiles take precedence over
 * built-in ones, and a change to them stands only once it is saved.
 */
#include "tools/core/sensing/EqWatch.h"

#include <algorithm>
#include <any>
#include <cmath>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/Clock.h"
#include "platform/Queue.h"
#include "platform/TimerSource.h"
#include "shared/SettingsFile.h"
#include "shared/Support.h"
#include "tools/core/sensing/ChannelVoice.h"

namespace marovek {

// Weak, so that MIDI callbacks can find the watcher without keeping it alive. make() points it at
// the newest one.
std::weak_ptr<EqWatch> EqWatch::shared;

namespace {

constexpr auto RESCAN = std::chrono::seconds(3);
constexpr double LEARN_MS = 30000;
constexpr double STILL = 0.002;  // smaller moves change nothing
constexpr const char* BAND_NAMES[3] = {"низы", "середина", "верха"};

using Entry = EqWatch::Entry;
using Profile = EqWatch::Profile;

// Three bands on one channel: low, mid, high.
Entry on(int ch, int low, int mid, int high) { return {{{ch, low}, {ch, mid}, {ch, high}}}; }

// `order` gives the deck index for each entry; without it, entry j belongs to deck j.
Profile model(std::string name, bool wide, std::vector<std::optional<Entry>> decks,
              std::optional<std::vector<int>> order = std::nullopt) {
  return Profile{std::move(name), wide, std::move(decks), std::move(order)};
}

// Channels 0..n-1, the same three CCs on each.
std::vector<std::optional<Entry>> perChannel(int n, int low, int mid, int high, int first = 0) {
  std::vector<std::optional<Entry>> d;
  for (int i = 0; i < n; ++i) d.push_back(on(first + i, low, mid, high));
  return d;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// The built-in names in lower case, in table order, for the case-insensitive search.
const std::vector<std::string>& needles() {
  // Position i here must stay row i of PROFILES(), because builtIn() returns the row by that
  // index.
  static const std::vector<std::string> n = [] {
    std::vector<std::string> v;
    for (const auto& p : EqWatch::PROFILES()) v.push_back(lowered(p.name));
    return v;
  }();
  return n;
}

// A band number of the file: -1 for anything but a finite number within 64 bits.
int64_t bandNumber(const JS& v) {
  auto d = v.number();
  if (!d || !std::isfinite(*d)) return -1;
  const double t = std::trunc(*d);
  // 2^63 itself does not fit while -2^63 does, hence >= on one side and < on the other; casting a
  // double out of range is undefined.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return -1;
  return static_cast<int64_t>(t);
}

// The spaces keep the numbers apart: channel 1 with CC 12 and channel 11 with CC 2 get different
// keys.
std::string msbKey(const std::string& name, int ch, int64_t cc) {
  return name + " " + std::to_string(ch) + " " + std::to_string(cc);
}

}  // namespace

const std::vector<Profile>& EqWatch::PROFILES() {
  // The first row found in a source name wins, so a longer name must stand before a shorter one it
  // contains: Mixtrack Platinum FX before Mixtrack Platinum.
  static const std::vector<Profile> rows = [] {
    const std::vector<int> order(ORDER_3124.begin(), ORDER_3124.end());
    return std::vector<Profile>{
        model("AMX", true, {on(0, 8, 9, 10), on(0, 12, 13, 14)}),
        model("Rane Seventy MIDI", false, perChannel(2, 25, 24, 23)),
        model("Seventy A-Trak", false, perChannel(2, 25, 24, 23)),
        model("DJM-A9", false,
              {on(0, 4, 3, 2), on(0, 9, 8, 7), on(0, 21, 15, 14), on(0, 82, 92, 81)}, order),
        model("Digital Jockey 2 Interface Edition", false, {on(0, 5, 4, 3), on(0, 65, 64, 63)}),
        model("Mixtrack Platinum FX", false, perChannel(4, 25, 24, 23)),
        model("Mixtrack Platinum", false, perChannel(4, 25, 24, 23)),
        model("DJ Console 4-Mx", false,
              {on(0, 8, 7, 6), on(0, 16, 15, 14), on(0, 24, 23, 22), on(0, 32, 31, 30)}),
        model("DJ Console RMX2", false, {on(0, 64, 62, 60), on(0, 80, 78, 76)}),
        model("Mixtrack Pro II", false, {on(0, 20, 18, 16), on(0, 21, 19, 17)}),
        model("Mixtrack Pro FX", false, perChannel(2, 25, 24, 23)),
        model("CMD STUDIO 4a", false,
              {on(0, 98, 97, 96), on(1, 101, 100, 99), on(2, 98, 97, 96), on(3, 101, 100, 99)}),
        model("X-Session Pro", false, {on(0, 29, 28, 27), on(0, 36, 35, 34)}),
        model("Mixstream Pro", false, perChannel(2, 8, 6, 4)),
        model("Inpulse 300", false, perChannel(2, 2, 3, 4, 1)),
        // Entries 2 and 4 really use CC 28 for mid and CC 20 for high.
        model("VCI-100MKII", false,
              {on(0, 19, 18, 17), on(1, 19, 28, 20), on(2, 19, 18, 17), on(3, 19, 28, 20)}),
        model("MC6000MK2", false,
              {on(0, 4, 3, 2), on(0, 10, 9, 8), on(0, 15, 14, 13), on(0, 20, 19, 18)}),
        model("Jogvision", false, perChannel(2, 5, 4, 3)),
        model("DDJ-FLX4", true, perChannel(2, 15, 11, 7)),
        model("DDJ-400", true, perChannel(2, 15, 11, 7)),
        model("Beatmix", false, perChannel(4, 19, 18, 17, 1)),
        model("Typhoon", false, perChannel(2, 23, 22, 21)),
        model("VCI-400", false, perChannel(4, 15, 14, 13, 2)),
        model("MC4000", false, perChannel(2, 25, 24, 23)),
        model("MC7000", false, perChannel(4, 25, 24, 23)),
        model("NS4FX", false, perChannel(4, 25, 24, 23)),
        model("DJC.4", false, perChannel(4, 6, 5, 4)),
        model("VMS4", false,
              {on(0, 8, 7, 6), on(0, 13, 12, 11), on(0, 3, 2, 1), on(0, 18, 17, 16)}),
    };
  }();
  return rows;
}

const Profile& EqWatch::PIONEER() {
  // Kept out of PROFILES(), so its own name is not searched for; builtIn() falls back to it by
  // model prefix.
  static const Profile p = model("Pioneer", true, perChannel(4, 15, 11, 7));
  return p;
}

std::string EqWatch::FILE() { return Support::dir() + "/eq-maps.json"; }

std::shared_ptr<EqWatch> EqWatch::make(bool live) {
  auto w = std::make_shared<EqWatch>();
  // A change of the endpoints is looked at at once, not at the next scan: a server that went and
  // came back between two scans takes the boxes with it and brings them back.
  if (live)
    w->client = MidiClient::create("MAROVEK EQ", [] {
      Queue::main().async([] {
        // Until start() has made the timer, endpoint changes are ignored; its first scan picks
        // them up.
        if (auto self = shared.lock(); self && self->timer) self->scan();
      });
    });
  if (w->client) {
    // The receive thread: only the control bytes of MIDI 1.0 channel-voice words are kept and
    // handed to the main queue with the connection's reference.
    w->inp = w->client->inputPort(
        "eq in", MidiClient::SourceReceiver([](const UMPEventList& list, const std::any& ref) {
          // The pointer form of any_cast gives null for another type instead of throwing on the
          // receive thread.
          const MidiRef* source = std::any_cast<MidiRef>(&ref);
          if (!source) return;
          auto bytes = channelVoice(list);
          // The closure owns its reference and bytes, so it needs nothing of the callback's
          // arguments when it runs later.
          Queue::main().async([ref = *source, bytes = std::move(bytes)] {
            if (auto self = shared.lock()) self->handle(ref, bytes);
          });
        }));
    std::weak_ptr<MidiClient> c = w->client;
    w->listing = [c] {
      auto client = c.lock();
      return client ? client->sources() : std::vector<MidiEndpoint>();
    };
  }
  shared = w;
  // Lines from this read are held in `loadLines` until start() logs them, so `log` can be
  // installed in between.
  w->loadLearned();
  return w;
}

EqWatch::~EqWatch() {
  if (timer) timer->cancel();
}

void EqWatch::start() {
  for (const auto& line : std::exchange(loadLines, {})) log(line);
  // The watcher owns the timer; a strong reference in the timer's callback would keep both alive
  // for good.
  std::weak_ptr<EqWatch> weak = weak_from_this();
  timer = TimerSource::make(Queue::main(), [weak] {
    if (auto self = weak.lock()) self->scan();
  });
  timer->schedule(std::chrono::nanoseconds::zero(), RESCAN);
  timer->resume();
}

std::vector<std::string> EqWatch::sources() const {
  std::vector<std::string> names;
  for (auto& ep : listing())
    if (!ep.name.empty() && !ep.name.starts_with("MAROVEK")) names.push_back(std::move(ep.name));
  return names;
}

// A learned profile needs the exact name, a built-in one only a part of it. The pointer may lead
// into `learned`, so it must not be used after that entry is erased.
const Profile* EqWatch::profile(const std::string& name) const {
  if (auto it = learned.find(name); it != learned.end()) return &it->second;
  return builtIn(name);
}

const Profile* EqWatch::builtIn(const std::string& name) {
  // Source names are short: one lower-case copy on the stack, then plain substring searches.
  char buf[256];
  std::string heap;
  std::string_view low;
  // `low` only views the characters, so `buf` and `heap` are declared outside the branches and
  // outlive it.
  if (name.size() <= sizeof buf) {
    for (size_t i = 0; i < name.size(); ++i) buf[i] = lower(name[i]);
    low = std::string_view(buf, name.size());
  } else {
    heap = lowered(name);
    low = heap;
  }
  const auto& n = needles();
  for (size_t i = 0; i < n.size(); ++i)
    if (low.find(n[i]) != std::string_view::npos) return &PROFILES()[i];
  // Reached only when no table row matched, so DDJ-FLX4 has already got its own row. Unlike the
  // table search, this one minds the case.
  if (name.find("DDJ-") != std::string::npos || name.find("DJM-S") != std::string::npos)
    return &PIONEER();
  return nullptr;
}

void EqWatch::handle(MidiRef ref, std::span<const uint8_t> bytes) {
  auto it = conn.find(ref);
  // Messages posted before a source was disconnected can still arrive here; their reference is no
  // longer in `conn` and they are dropped.
  if (it == conn.end() || bytes.size() < 3) return;
  // A copy: a learned knob rescans, which may rewrite `conn`.
  const std::string name = it->second;
  // channelVoice() gives three bytes even for messages with one data byte, so this stride stays in
  // step.
  for (size_t i = 0; i + 3 <= bytes.size(); i += 3) {
    const uint8_t status = bytes[i];
    if ((status & 0xF0) != 0xB0) continue;
    const int ch = status & 0x0F, cc = bytes[i + 1] & 0x7F, v = bytes[i + 2] & 0x7F;
    // Asked again for each message, as learnStep() may end the session in the middle of a batch;
    // the rest then goes to control().
    if (learning && learning->source == name)
      learnStep(ch, cc, v);
    else
      control(name, ch, cc, v);
  }
}

void EqWatch::control(const std::string& name, int ch, int cc, int v) {
  // onChange may reach back into the watcher; a learned map must outlive this call.
  std::optional<Profile> kept;
  const Profile* p;
  if (auto it = learned.find(name); it != learned.end())
    p = &kept.emplace(it->second);
  else
    p = builtIn(name);
  if (!p) return;
  for (size_t j = 0; j < p->decks.size(); ++j) {
    const size_t k = p->order && j < p->order->size() ? static_cast<size_t>((*p->order)[j]) : j;
    if (!p->decks[j] || k >= eq.size()) continue;
    // The search does not stop at a match, so a CC used by several bands or decks moves all of
    // them.
    for (size_t b = 0; b < 3; ++b) {
      const Band& band = (*p->decks[j])[b];
      if (band.ch != ch) continue;
      double x;
      if (band.cc == cc) {
        // Stored before the STILL test: even when the coarse value changes nothing, the fine byte
        // that follows is combined with it.
        msb[msbKey(name, ch, band.cc)] = v;
        x = v / 127.0;
      } else if (p->wide && band.cc + 32 == cc) {
        // The controller 32 above carries the low 7 bits. Coarse 64 alone gives 64/127 = 0.504; a
        // fine 0 after it gives 8192/16383 = 0.500. A fine byte with no coarse one before it is
        // skipped.
        auto m = msb.find(msbKey(name, ch, band.cc));
        if (m == msb.end()) continue;
        x = (m->second * 128 + v) / 16383.0;
      } else {
        continue;
      }
      // A deck not heard yet starts with all bands at 0.5; a first value within STILL of that
      // leaves it without a row.
      Row row = eq[k].value_or(Row{0.5, 0.5, 0.5});
      // Compared with the last accepted value, not the last received one, so slow 14-bit turns add
      // up and get through after about 33 steps.
      if (std::abs(row[b] - x) < STILL) continue;
      row[b] = x;
      // Stored before onChange(), so a callback that reads `eq` sees the new value.
      eq[k] = row;
      onChange(static_cast<int>(k));
    }
  }
}

void EqWatch::learnStep(int ch, int cc, int v) {
  Learning& l = *learning;
  // Counted from startLearn() and checked only when the source sends a control change, so a silent
  // session stays open past the limit.
  if (nowMs() - l.at > LEARN_MS) {
    learning.reset();
    log("EQ Learn: время вышло");
    return;
  }
  // One number per channel and CC, unique because CCs are below 128: channel 1 CC 7 is 135.
  const int key = ch * 128 + cc;
  l.seen[key].insert(v);
  const int count = ++l.count[key];
  // A knob must send at least four messages with three different values: 10, 11, 11, 12 is enough,
  // while a button switching between 0 and 127 never is.
  if (count < 4 || l.seen[key].size() < 3) return;
  int c = cc;
  bool wide = false;
  // CCs 32 to 63 may be the fine half of a 14-bit knob. If CC 39 qualifies and CC 7 was seen on
  // the same channel, CC 7 is learned as wide; otherwise CC 39 is taken as it is.
  if (cc >= 32 && cc <= 63) {
    if (l.count.count(ch * 128 + cc - 32)) {
      c = cc - 32;
      wide = true;
    }
  } else if (cc < 32) {
    wide = l.count.count(ch * 128 + cc + 32) > 0;
  }
  // Copied because `l` refers into `learning`, which is reset before these are last used.
  const std::string source = l.source;
  const int deck = l.deck, band = l.band;
  // If the file could not be read earlier, its profiles are taken in first, as the save below
  // rewrites the whole file.
  readAgainIfUnread();
  // Starts from the learned map only. Once one knob is learned, profile() finds that map first and
  // the built-in one no longer applies to this source.
  Profile base;
  if (auto it = learned.find(source); it != learned.end()) base = it->second;
  std::vector<std::optional<Entry>> decks = base.decks;
  // Decks below the learned one may stay empty: learning deck 2 on a new map gives three slots,
  // the first two without an entry.
  if (decks.size() < static_cast<size_t>(deck) + 1) decks.resize(deck + 1);
  Entry entry = decks[deck].value_or(Entry{});
  entry[band] = {ch, c};
  decks[deck] = entry;
  std::optional<Profile> before;
  if (auto it = learned.find(source); it != learned.end()) before = it->second;
  // `wide` holds for the whole profile, so one 14-bit knob sets it for all bands and later
  // learning does not clear it.
  learned[source] = Profile{source, wide || base.wide, std::move(decks), std::nullopt};
  learning.reset();
  if (saveError = saveLearned(); saveError) {
    // Not on disk, not learned: the source keeps the map it had.
    if (before)
      learned[source] = std::move(*before);
    else
      learned.erase(source);
    // The session is over, so a source connected only for learning has to be let go.
    scan();
    return;
  }
  scan();
  log("EQ Learn: «" + source + "» дека " + std::to_string(deck + 1) + " " + BAND_NAMES[band] +
      " = канал " + std::to_string(ch + 1) + " CC " + std::to_string(c) +
      (wide ? " (14 бит)" : ""));
}

void EqWatch::scan() {
  std::map<MidiRef, std::string> wanted;
  for (auto& ep : listing()) {
    if (profile(ep.name) || (learning && learning->source == ep.name))
      wanted.emplace(ep.ref, std::move(ep.name));
  }
  for (const auto& [ref, name] : wanted) {
    if (conn.count(ref)) {
      // A source whose connection failed is already in `conn`, so the retry does not log it as new
      // again.
      if (unheard.count(ref) && client && client->connectSource(inp, ref, ref)) unheard.erase(ref);
      continue;
    }
    // A failed connection stays silent; the line is written all the same, and the connection
    // is asked for again at the next scans.
    if (client && !client->connectSource(inp, ref, ref)) unheard.insert(ref);
    log("EQ: слушаю «" + name + "»");
  }
  for (const auto& [ref, name] : conn) {
    if (wanted.count(ref)) continue;
    if (client) client->disconnectSource(inp, ref);
    unheard.erase(ref);
    log("EQ: «" + name + "» больше не слушаю");
  }
  // Must be worked out before `conn` is replaced. Only losing the last source clears the values;
  // while another one remains they are kept.
  const bool lost = !conn.empty() && wanted.empty();
  conn = std::move(wanted);
  if (!lost) return;
  for (size_t d = 0; d < eq.size(); ++d) {
    if (!eq[d]) continue;
    eq[d].reset();
    onChange(static_cast<int>(d));
  }
}

void EqWatch::startLearn(const std::optional<std::string>& source, int deck, int band) {
  if (source) saveError.reset();
  // The clamps keep later indexing in range: deck 7 becomes 3, band -1 becomes 0. Without a source
  // the session is cancelled and the last save error stays for status().
  if (source)
    learning = Learning{*source, std::clamp(deck, 0, 3), std::clamp(band, 0, 2), nowMs(), {}, {}};
  else
    learning.reset();
  // Connects a source that has no profile so that it can be learned, or drops it again on cancel.
  scan();
}

std::optional<std::string> EqWatch::forget(const std::string& name) {
  readAgainIfUnread();
  std::optional<Profile> kept;
  if (auto it = learned.find(name); it != learned.end()) {
    kept = std::move(it->second);
    learned.erase(it);
  }
  if (saveError = saveLearned(); saveError) {
    // Puts the profile back so that memory still matches the file; the connections were not
    // touched, so no scan is needed.
    if (kept) learned[name] = std::move(*kept);
    return saveError;
  }
  scan();
  return std::nullopt;
}

std::optional<std::string> EqWatch::forgetSaved(const std::string& name,
                                                const std::function<void(std::string_view)>& log) {
  // A watcher without MIDI, for its reading and writing of the file only.
  EqWatch file;
  if (log) file.log = log;
  file.loadLearned();
  // loadLearned() only collects its lines, and start() is not called on this object to log them.
  for (const auto& line : std::exchange(file.loadLines, {})) file.log(line);
  // Written even when the name was not there, as forget() does: a damaged file kept aside
  // leaves its good entries behind only by being written anew.
  file.learned.erase(name);
  return file.saveLearned();
}

JS EqWatch::status() const {
  JS::Array list, names, rows;
  for (const auto& name : sources()) {
    JS kind;
    if (learned.count(name))
      kind = JS("learned");
    else if (const Profile* p = profile(name))
      kind = JS(p->name);
    list.push_back(JS(JS::Object{{"name", name}, {"profile", std::move(kind)}}));
  }
  for (const auto& [name, _] : learned) names.push_back(JS(name));
  JS session;
  if (learning)
    session = JS(JS::Object{
        {"source", learning->source}, {"deck", learning->deck}, {"band", learning->band}});
  for (int d = 0; d < static_cast<int>(eq.size()); ++d) rows.push_back(row(d));
  JS::Object out{{"sources", JS(std::move(list))},
                 {"learned", JS(std::move(names))},
                 {"learning", std::move(session)},
                 {"eq", JS(std::move(rows))}};
  // These two members appear only while the last save error stands; a later successful save or a
  // new learn session clears it.
  if (saveError) {
    out.emplace_back("ok", false);
    out.emplace_back("error", *saveError);
  }
  return JS(std::move(out));
}

std::map<std::string, Profile> EqWatch::parseLearned(std::string_view text) {
  std::map<std::string, Profile> maps;
  auto js = JS::parse(text);
  if (!js || !js->object()) return maps;
  for (const auto& [key, value] : *js->object()) {
    if (!value.object()) continue;
    Profile p{key, false, {}, std::nullopt};
    const JS* w = value["w"];
    // A missing or non-boolean `w` counts as false.
    p.wide = w && w->boolean() == true;
    const JS* d = value["d"];
    if (d && d->array()) {
      for (const JS& e : *d->array()) {
        const JS::Array* bands = e.array();
        if (!bands || bands->size() != 3) {
          // A malformed deck keeps an empty slot, so that the decks after it do not move to a
          // lower index.
          p.decks.emplace_back();
          continue;
        }
        Entry entry;
        for (size_t b = 0; b < 3; ++b) {
          const JS::Array* pair = (*bands)[b].array();
          if (pair && pair->size() == 2)
            entry[b] = {bandNumber((*pair)[0]), bandNumber((*pair)[1])};
        }
        p.decks.emplace_back(entry);
      }
    }
    maps[key] = std::move(p);
  }
  return maps;
}

// Writes what parseLearned() reads, such as {"X":{"w":true,"d":[[[0,15],[0,11],[0,7]]]}}. The deck
// order is not written; learned profiles carry none.
std::string EqWatch::learnedText(const std::map<std::string, Profile>& maps) {
  JS::Object root;
  for (const auto& [name, p] : maps) {
    JS::Array decks;
    for (const auto& e : p.decks) {
      if (!e) {
        decks.emplace_back();
        continue;
      }
      JS::Array bands;
      for (const Band& b : *e) bands.push_back(JS(JS::Array{JS(b.ch), JS(b.cc)}));
      decks.push_back(JS(std::move(bands)));
    }
    root.emplace_back(name, JS(JS::Object{{"w", p.wide}, {"d", JS(std::move(decks))}}));
  }
  return JS(std::move(root)).text();
}

void EqWatch::loadLearned() {
  auto v = SettingsFile::read(FILE(), SettingsFile::members([](const JS& p) {
                                const JS* d = p["d"];
                                // An entry without `d` passes and becomes a profile without decks;
                                // a `d` that is not a list fails the check.
                                return p.object() && (!d || d->array());
                              }),
                              [this](std::string_view line) { loadLines.emplace_back(line); });
  if (!v) return;
  // Read again after a read that failed: the profiles held now stay, the file adds the rest.
  for (auto& [name, p] : parseLearned(v->text())) learned.try_emplace(name, std::move(p));
}

void EqWatch::readAgainIfUnread() {
  if (!SettingsFile::unread(FILE())) return;
  loadLearned();
  for (const auto& line : std::exchange(loadLines, {})) log(line);
}

// Leaves `learned` alone on failure; learnStep() and forget() each undo their own change when an
// error comes back.
std::optional<std::string> EqWatch::saveLearned() {
  std::string error;
  if (SettingsFile::write(FILE(), learnedText(learned), &error)) return std::nullopt;
  log("EQ: не сохранил eq-maps.json (" + error + ")");
  return error;
}

}  // namespace marovek

/*
 * Learns which MIDI control is the jog wheel of a deck and turns its ticks into playback positions
 * for the phone. feed() counts the ticks of a control stream; at the start of a new burst settle()
 * pairs the count with the change in reported position, and learn() makes a map once the two
 * correlate. With a map, move() fills the deck's estimator, step() integrates and sends it, and
 * report() pulls it towards the reported position or, while no estimate runs, may relay the report
 * itself. After start() this work shares one serial queue, which stands in for locks around the
 * maps and histories.
 */
#include "tools/core/sensing/JogWatch.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/Clock.h"
#include "platform/PrivateFolder.h"
#include "platform/Queue.h"
#include "platform/TimerSource.h"
#include "shared/JS.h"
#include "shared/SettingsFile.h"
#include "shared/Support.h"
#include "tools/core/sensing/ChannelVoice.h"
#include "tools/core/sensing/DeckPosition.h"

namespace marovek {

namespace {

constexpr double BURST_GAP = 150;  // ms of silence that starts a new burst of a stream

std::string fmt(const char* f, double a) {
  char b[64];
  std::snprintf(b, sizeof b, f, a);
  return b;
}

// Empty parts are dropped, so a key with an empty source name gives two parts; learn() and
// findTouch() need exactly three and pass over such a key.
std::vector<std::string> split(const std::string& key) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : key) {
    if (c == '|') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

// The whole string must be a decimal number: "12x", " 12" and a value too large for long long give
// none. strtoll alone would skip the leading space, hence the separate test.
std::optional<int64_t> parseInt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || end != s.c_str() + s.size() || std::isspace(static_cast<unsigned char>(s[0])))
    return std::nullopt;
  return v;
}

// Streams and notes share this key form; CC 5 and note 5 of one channel give the same text but
// live in separate maps.
std::string keyOf(const std::string& src, int ch, int n) {
  return src + "|" + std::to_string(ch) + "|" + std::to_string(n);
}

}  // namespace

std::string JogWatch::FILE() { return Support::dir() + "/jog-maps.json"; }

// Unset, empty, partly numeric ("60ms") and non-finite values give the default.
double JogWatch::envNumber(const char* name, double dflt) {
  const char* s = std::getenv(name);
  if (!s || !*s) return dflt;
  char* end = nullptr;
  const double v = std::strtod(s, &end);
  if (end == s || *end != '\0' || !std::isfinite(v)) return dflt;
  return v;
}

// Read once, at the first call, and turned from milliseconds into seconds: 40 gives 0.04. A later
// change of the variable has no effect.
double JogWatch::relayLag() {
  static const double lag = envNumber("MAROVEK_RELAYLAG", 0) / 1000;
  return lag;
}

// Without `live` there is no queue and no reading of the file: start() ends after its log lines,
// flush() does nothing and reportLive() works in the caller's thread.
JogWatch::JogWatch(bool live) {
  clock = [] { return nowMs(); };
  corrGain = envNumber("JOG_GAIN", 0.6);
  // A negative time constant would make the correction run away; it counts as immediate.
  corrTau = std::max(0.0, envNumber("JOG_TAU", 50));
  if (std::getenv("MAROVEK_JOGLOG")) {
    if (const char* home = std::getenv("HOME")) {
      const std::string dir = std::string(home) + "/Library/Logs";
      PrivateFolder::make(dir);
      jlog = std::fopen((dir + "/marovek-jog.log").c_str(), "w");
    }
  }
  if (live) {
    queue = Queue::serial("marovek.jog");
    readMaps();
  }
}

// The saved maps joined to those held: a deck's map held now stays, the file gives the rest.
// Entries that do not decode are left out (and logged), the file kept aside before its next
// write.
void JogWatch::readMaps() {
  // The check wraps a single entry as deck "0" so that parseMaps() judges it by the same rules as
  // a whole file. An entry with a value out of range still passes here and is left out by
  // parseMaps() below.
  auto v = SettingsFile::read(FILE(), SettingsFile::members([](const JS& e) {
                                return parseMaps(JS(JS::Object{{"0", e}}).text()).has_value();
                              }),
                              [this](std::string_view line) { loadLines.emplace_back(line); });
  if (auto m = v ? parseMaps(v->text()) : std::nullopt) {
    for (const auto& [d, map] : *m) {
      if (maps.contains(d)) continue;
      maps[d] = map;
      savedK[d] = map.k;
    }
  }
}

// The timer and MIDI blocks hold weak references, so one that runs from here on finds no watcher
// and returns.
JogWatch::~JogWatch() {
  if (scanTimer) scanTimer->cancel();
  if (tick) tick->cancel();
  client.reset();
  if (jlog) std::fclose(jlog);
}

std::shared_ptr<JogWatch> JogWatch::forCore(
    std::function<void(const std::vector<uint8_t>&)> phoneOut) {
  auto w = std::make_shared<JogWatch>(true);
  // The snapshots are written and read on the watcher's own queue only.
  JogWatch* self = w.get();
  // These functions are stored in the watcher itself, so they capture a plain pointer; a
  // shared_ptr would be a cycle and keep the watcher alive for good.
  w->playOf = [self](int d) { return d >= 0 && d < DECKS && self->snap[d].play; };
  w->pitchOf = [self](int d) { return d >= 0 && d < DECKS ? self->snap[d].pitch : 0.0; };
  w->posNowOf = [self](int d) -> std::optional<double> {
    if (d < 0 || d >= DECKS || !self->snap[d].has) return std::nullopt;
    const Snap& s = self->snap[d];
    // While playing, the position is carried forward from the report at the pitched speed: 10 s
    // reported 200 ms ago at pitch +5 gives 10 + 1.05 * 0.2 = 10.21 s.
    return s.pos + (s.play ? (s.pitch / 100 + 1) * (nowMs() - s.posAt) / 1000 : 0);
  };
  w->sink = std::move(phoneOut);
  return w;
}

void JogWatch::start() {
  for (const auto& line : std::exchange(loadLines, {})) log("джог: " + line);
  if (!queue) return;
  // Needs the watcher to be owned by a shared_ptr; otherwise this reference is empty and the
  // handlers below do nothing.
  std::weak_ptr<JogWatch> weak = weak_from_this();
  client = MidiClient::create("MAROVEK Jog");
  if (client) {
    // The receive thread only reads the clock, splits the words and hands them on.
    inp = client->inputPort(
        "jog in", MidiClient::SourceReceiver([weak](const UMPEventList& list, const std::any& ref) {
          // Taken on arrival, before the hop to the queue, so a busy queue does not distort the
          // tick spacing that rates are computed from.
          const double t = nowMs();
          auto self = weak.lock();
          if (!self) return;
          // The name that scan() attached to the connection comes back here, including a "#"
          // suffix for twins.
          const auto* named = std::any_cast<std::string>(&ref);
          std::string src = named ? *named : "";
          const auto bytes = channelVoice(list);
          std::vector<std::vector<uint8_t>> msgs;
          for (size_t i = 0; i + 3 <= bytes.size(); i += 3)
            msgs.emplace_back(bytes.begin() + static_cast<long>(i),
                              bytes.begin() + static_cast<long>(i + 3));
          if (msgs.empty()) return;
          // Locked again inside the block, as the watcher may be gone by the time the queue
          // reaches it.
          self->queue->async([weak, src = std::move(src), msgs = std::move(msgs), t] {
            if (auto me = weak.lock())
              for (const auto& m : msgs) me->feed(src, m, t);
          });
        }));
  }
  scanTimer = TimerSource::make(*queue, [weak] {
    if (auto self = weak.lock()) self->scan();
  });
  scanTimer->schedule(std::chrono::nanoseconds::zero(), std::chrono::seconds(3));
  scanTimer->resume();
  tick = TimerSource::make(*queue, [weak] {
    if (auto self = weak.lock()) self->step();
  });
  tick->schedule(std::chrono::nanoseconds::zero(), std::chrono::milliseconds(2));
  tick->resume();
}

// Queued rather than done at once, because the maps belong to the queue; the call returns before
// the file is written.
void JogWatch::flush() {
  if (!queue) return;
  std::weak_ptr<JogWatch> weak = weak_from_this();
  queue->async([weak] {
    if (auto self = weak.lock(); self && self->unsaved) self->saveMaps();
  });
}

void JogWatch::scan() {
  // The retry for a save that failed earlier; it comes before the client check so that it also
  // happens without MIDI.
  if (unsaved) saveMaps();
  if (!client || !inp) return;
  for (const auto& [ep, name] : toConnect(client->sources(), conn)) {
    names[ep.ref] = name;
    if (!client->connectSource(inp, ep.ref, std::any(name))) continue;  // tried again next scan
    conn.insert(ep.ref);
    log("джог: слушаю «" + name + "»");
  }
}

void JogWatch::jl(const std::string& text) {
  if (!jlog) return;
  std::fprintf(jlog, "%.1f %s\n", nowMs(), text.c_str());
  std::fflush(jlog);
}

// ---- sources ----

std::vector<std::pair<MidiEndpoint, std::string>> JogWatch::toConnect(
    const std::vector<MidiEndpoint>& present, const std::set<MidiRef>& conn) {
  std::vector<std::pair<MidiEndpoint, std::string>> out;
  for (const auto& e : present) {
    if (conn.count(e.ref)) continue;
    const std::string& name = e.name;
    // A nameless source could not be learned anyway: its keys would split into two parts instead
    // of three.
    if (name.empty() || name.starts_with("MAROVEK") || name.starts_with("KQ ") ||
        name.find("iPhone") != std::string::npos || name.find("iPad") != std::string::npos)
      continue;
    // Twins are counted over the whole listing, connected ones included, so a second unit gets its
    // suffix even when the first is already connected. Two sources "Deck", one with id 26, give
    // "Deck #1a" for that one. The suffixed name is what a map stores as its source.
    const auto same = std::count_if(present.begin(), present.end(),
                                    [&](const MidiEndpoint& o) { return o.name == name; });
    if (same > 1) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(e.uniqueId));
      out.emplace_back(e, name + " #" + hex);
    } else {
      out.emplace_back(e, name);
    }
  }
  return out;
}

// ---- the map file ----

std::optional<std::map<int, JogWatch::Map>> JogWatch::parseMaps(std::string_view text) {
  auto js = JS::parse(text);
  // Failures come in two grades below: a wrong shape makes the whole text unreadable (none), while
  // a well-formed entry with a deck or value out of range is just left out. An empty object is a
  // valid, empty result.
  if (!js || !js->object()) return std::nullopt;
  std::map<int, Map> out;
  for (const auto& [key, v] : *js->object()) {
    // Every entry must decode, whatever its key, or the file counts as unreadable.
    if (!v.object()) return std::nullopt;
    const JS* src = v["src"];
    const JS* ch = v["ch"];
    const JS* cc = v["cc"];
    const JS* off = v["off64"];
    const JS* k = v["k"];
    const JS* touch = v["touch"];
    // 5 and 5.0 pass, 5.5 does not. Below 1e15 a double holds whole numbers exactly.
    auto integral = [](const JS* j) {
      auto n = j ? j->number() : std::nullopt;
      return n && std::isfinite(*n) && *n == std::floor(*n) && std::fabs(*n) < 1e15;
    };
    if (!src || !src->string() || !integral(ch) || !integral(cc) || !off || !off->boolean() || !k ||
        !k->number())
      return std::nullopt;
    if (touch && !touch->isNull() && !integral(touch)) return std::nullopt;
    // One leading plus is accepted, so "+1" and "1" name the same deck and the later entry wins.
    // An empty key is fine to index, as std::string gives a null character there, and parseInt()
    // then refuses it.
    const auto d = parseInt(key[0] == '+' ? key.substr(1) : key);
    if (!d || *d < 0 || *d >= DECKS) continue;
    Map m;
    m.src = *src->string();
    const double c = *ch->number(), n = *cc->number(), kk = *k->number();
    // The system never writes these; such an entry is ignored like a bad deck key.
    if (c < 0 || c > 15 || n < 0 || n > 127 || !std::isfinite(kk) || !(kk > 0)) continue;
    m.ch = static_cast<int>(c);
    m.cc = static_cast<int>(n);
    m.off64 = *off->boolean();
    m.k = kk;
    if (touch && !touch->isNull()) {
      const double t = *touch->number();
      // A touch note out of range costs just the note: the jog map stays, and findTouch() can look
      // for the note again.
      if (t >= 0 && t <= 127) m.touch = static_cast<int>(t);
    }
    out[static_cast<int>(*d)] = m;
  }
  return out;
}

std::string JogWatch::mapsText(const std::map<int, Map>& maps) {
  JS::Object o;
  for (const auto& [d, m] : maps) {
    JS::Object e{{"src", JS(m.src)},
                 {"ch", JS(m.ch)},
                 {"cc", JS(m.cc)},
                 {"off64", JS(m.off64)},
                 {"k", JS(m.k)}};
    // Left out when unknown; parseMaps() reads a missing touch as none.
    if (m.touch) e.emplace_back("touch", JS(*m.touch));
    o.emplace_back(std::to_string(d), JS(std::move(e)));
  }
  return JS(std::move(o)).text();
}

void JogWatch::saveMaps() {
  // A file that could not be read before is read again first, so its other decks stay.
  if (SettingsFile::unread(FILE())) {
    readMaps();
    for (const auto& line : std::exchange(loadLines, {})) log("джог: " + line);
  }
  // Learned by moving the jogs, not asked for: a failure is logged, the map works on and the
  // save is tried again at the next scan.
  std::string error;
  if (!SettingsFile::write(FILE(), mapsText(maps), &error)) {
    // Logged for the first failure of a row; the retries by scan() stay quiet until a save
    // succeeds.
    if (!unsaved) log("джог: не сохранил jog-maps.json (" + error + ")");
    unsaved = true;
    return;
  }
  unsaved = false;
  // The reference for learn(), which saves again once a deck's k has drifted far enough from this
  // value.
  for (const auto& [d, m] : maps) savedK[d] = m.k;
}

// ---- MIDI intake and learning ----

void JogWatch::feed(const std::string& src, const std::vector<uint8_t>& msg, double t) {
  if (msg.empty()) return;
  const int s = msg[0];
  const int ch = s & 0x0F;
  // Missing data bytes count as 0, and the mask keeps both values within 0...127.
  const int b1 = msg.size() > 1 ? msg[1] & 0x7F : 0;
  const int b2 = msg.size() > 2 ? msg[2] & 0x7F : 0;
  if (s >= 0xB0 && s <= 0xBF) {
    const int cc = b1, v = b2;
    const std::string key = keyOf(src, ch, cc);
    auto [it, fresh] = streams.try_emplace(key);
    Stream& st = it->second;
    // Must run before this message is counted: the anchors have to hold the tick sums as they
    // stood during the silence, when the position was at rest.
    if (fresh || t - st.lastT >= BURST_GAP) settle(key, st, t);
    st.total += 1;
    // A vote on how the control encodes movement. Slow turns give values near 0 and 127 in the
    // signed form, and values near 64 in the offset form.
    if ((v >= 1 && v <= 3) || v >= 125)
      st.edge += 1;
    else if (v >= 61 && v <= 67)
      st.mid += 1;
    // Both readings are summed, as the encoding is not settled yet. A value of 127 adds -1 to cumA
    // and 63 to cumB; 65 adds -63 and 1. settle() later uses the sum that the vote favours.
    st.cumA += v < 64 ? v : v - 128;
    st.cumB += v - 64;
    st.ticks.push_back({t, v});
    // Trimmed a thousand at a time, so the costly erase at the front is rare.
    if (st.ticks.size() > 4000) st.ticks.erase(st.ticks.begin(), st.ticks.begin() + 1000);
    // The equality makes this line appear once per stream, when more than 160 of its first 200
    // values lie near one of the two centres.
    if (st.total == 200 && st.edge + st.mid > 160)
      log("джог: «" + src + "» канал " + std::to_string(ch + 1) + " CC " + std::to_string(cc) +
          " похож на джог (" + (st.edge < st.mid ? "64 ±n" : "±n") + ")");
    st.lastT = t;
    for (const auto& [d, m] : maps)
      if (m.src == src && m.ch == ch && m.cc == cc)
        move(d, t, m.off64 ? v - 64 : (v < 64 ? v : v - 128), m.k);
  } else if (s >= 0x80 && s <= 0x9F) {
    const int note = b1;
    // In MIDI a note-on with velocity 0 is a release, so 90 3C 00 counts as off.
    const bool on = s >= 0x90 && b2 != 0;
    auto& h = notes[keyOf(src, ch, note)];
    h.push_back({t, on});
    if (h.size() > 400) h.erase(h.begin(), h.begin() + 100);
    for (const auto& [d, m] : maps)
      if (m.src == src && m.ch == ch && m.touch == note) touch(d, on, t);
    // A release completes an on/off pair, which findTouch() needs. It may change maps during this
    // loop, but writing to an entry or adding one leaves std::map iterators valid.
    if (!on)
      for (const auto& [d, m] : maps)
        if (m.src == src && m.ch == ch && !m.touch) findTouch(d);
  }
}

// Makes one sample per deck: ticks since the last anchor (x) against the change in reported
// position (y). The stream is tried against the decks that have a report, since its owner is not
// known.
void JogWatch::settle(const std::string& key, const Stream& st, double t) {
  for (int d = 0; d < DECKS; ++d) {
    auto r = lastRep.find(d);
    if (r == lastRep.end()) continue;
    const Rep rep = r->second;
    // A report from 1 s before to 90 ms after the last tick may show the platter still moving, so
    // it cannot be paired with the tick sum. With the last tick at 10000, reports from 9000 to
    // 10090 drop the anchor.
    if (rep.t >= st.lastT - 1000 && rep.t <= st.lastT + 90) {
      anchors[d].erase(key);
      continue;
    }
    auto a = anchors[d].find(key);
    // A playing deck moves without its jog, so it gives no sample.
    if (!playOf(d) && a != anchors[d].end() && t - a->second.t < 20000) {
      const Anchor an = a->second;
      auto pa = playAt.find(d);
      // Refuses a sample if the deck was reported playing less than 1.5 s before the anchor or at
      // some time after it: the difference is then small or negative.
      const bool calm = pa == playAt.end() || an.t - pa->second > 1500;
      const double y = rep.pos - an.pos;
      const auto x = static_cast<double>(st.edge < st.mid ? st.cumB - an.cumB : st.cumA - an.cumA);
      // A change of 3 s or more is taken for a jump. Silence on both sides says nothing and is
      // left out, but ticks without movement are kept: they lower the correlation and so rule out
      // a jog that belongs to another deck.
      if (calm && std::fabs(y) < 3 && !(std::fabs(y) <= 0.002 && x == 0)) {
        Fit& f = fits[d][key];
        f.sxy += x * y;
        f.sxx += x * x;
        f.syy += y * y;
        f.n += 1;
        learn(d);
      }
    }
    // The next sample starts here, whether or not this one was used.
    anchors[d][key] = Anchor{t, rep.pos, st.cumA, st.cumB};
  }
}

void JogWatch::learn(int d) {
  const std::string* best = nullptr;
  double bestR = 0, bestK = 0;
  for (const auto& [key, f] : fits[d]) {
    // At least eight samples, with spread in both values, so the divisions below are defined.
    if (f.n <= 7 || !(f.sxx > 0) || !(f.syy > 0)) continue;
    // Correlation and slope through the origin, since no ticks must mean no movement. Samples
    // (100, 0.18) and (-50, -0.09) give k = 22.5 / 12500 = 0.0018 s per tick and r = 1.
    const double r = f.sxy / std::sqrt(f.syy * f.sxx);
    // The first candidate must pass 0.95, later ones must beat it. r is therefore positive and so
    // is k, as parseMaps() demands when the file is read back.
    if (best ? r > bestR : r > 0.95) {
      best = &key;
      bestR = r;
      bestK = f.sxy / f.sxx;
    }
  }
  if (!best) return;
  const auto parts = split(*best);
  if (parts.size() != 3) return;
  const auto ch = parseInt(parts[1]), cc = parseInt(parts[2]);
  if (!ch || !cc || *ch < 0 || *ch > 15 || *cc < 0 || *cc > 127) return;
  const auto st = streams.find(*best);
  const bool off64 = st != streams.end() && st->second.edge < st->second.mid;
  Map m{parts[0], static_cast<int>(*ch), static_cast<int>(*cc), off64, bestK, std::nullopt};
  auto old = maps.find(d);
  const bool changed = old == maps.end() || old->second.src != m.src || old->second.ch != m.ch ||
                       old->second.cc != m.cc;
  // The touch note survives a refined k but not a change of control, which needs a note of its
  // own.
  if (!changed) m.touch = old->second.touch;
  maps[d] = m;
  if (!m.touch) findTouch(d);
  const auto sk = savedK.find(d);
  const double ref = sk == savedK.end() ? bestK : sk->second;
  // The new k is in use already; this decides about logging and saving. Against a saved 0.00180,
  // 0.00184 (2.2 %) stays quiet and 0.00186 (3.3 %) is saved.
  if (changed || std::fabs(bestK / ref - 1) > 0.03) {
    log("джог деки " + std::to_string(d + 1) + ": «" + m.src + "» канал " +
        std::to_string(m.ch + 1) + " CC " + std::to_string(m.cc) + ", " + fmt("%.5f", bestK) +
        " с/щелчок");
    // Said and saved once per change: a save the disk refuses is tried again by the scan, and
    // the next burst compares with what was said, not with what the disk holds.
    savedK[d] = bestK;
    saveMaps();
  }
}

void JogWatch::findTouch(int d) {
  auto mi = maps.find(d);
  if (mi == maps.end() || mi->second.touch) return;
  const Map m = mi->second;
  auto si = streams.find(keyOf(m.src, m.ch, m.cc));
  if (si == streams.end()) return;
  const auto& ticks = si->second.ticks;
  std::optional<int> found;
  double bestRatio = 0;
  // Looks for the note of the same source and channel that was down during the largest share of
  // the jog's ticks.
  for (const auto& [key, h] : notes) {
    const auto parts = split(key);
    if (parts.size() != 3 || parts[0] != m.src) continue;
    const auto ch = parseInt(parts[1]), note = parseInt(parts[2]);
    if (!ch || *ch != m.ch || !note || *note < 0 || *note > 127) continue;
    bool anyOn = false, anyOff = false;
    for (const auto& e : h) (e.on ? anyOn : anyOff) = true;
    // A note seen in one state alone cannot tell touching from letting go.
    if (!anyOn || !anyOff) continue;
    int64_t n = 0, held = 0;
    size_t j = 0;  // history entries at or before the tick
    for (const auto& tk : ticks) {
      // The note's state before its first entry is unknown, so earlier ticks do not count.
      if (tk.t < h.front().t) continue;
      ++n;
      while (j < h.size() && h[j].t <= tk.t) ++j;
      // Both lists are in time order, so j moves forward once over the history, and entry j - 1 is
      // the note's state at the tick.
      if (j > 0 && h[j - 1].on) ++held;
    }
    if (n < 200) continue;
    const double ratio = static_cast<double>(held) / static_cast<double>(n);
    // 180 of 300 ticks held (0.6) qualifies; another note with 0.9 then replaces it.
    if (found ? ratio > bestRatio : ratio > 0.5) {
      found = static_cast<int>(*note);
      bestRatio = ratio;
    }
  }
  if (!found) return;
  maps[d].touch = *found;
  log("джог деки " + std::to_string(d + 1) + ": касание — нота " + std::to_string(*found));
  saveMaps();
}

// ---- estimator ----

void JogWatch::reportLive(int deck, double pos, double t, std::optional<double> speed, bool play,
                          double pitch, bool has) {
  if (deck < 0 || deck >= DECKS) return;
  auto work = [this, deck, pos, t, speed, play, pitch, has] {
    // The snapshot goes first, because report() asks playOf() and pitchFactor() about the deck as
    // it is now.
    snap[deck] = Snap{play, pitch, pos, t, has};
    report(deck, pos, t, speed);
  };
  if (queue)
    queue->async(work);
  else
    work();
}

void JogWatch::move(int d, double t, int n, double k) {
  Est& e = est[d];
  // Turning an untouched jog on a playing deck only nudges it, so a tick counts for a small part:
  // three ticks at k = 0.0018 are 0.0054 s when held, but about 0.00016 s as a forward nudge. A
  // platter still spinning after release keeps the full amount.
  if (!e.held && playOf(d)) {
    const bool s = e.spinning;
    activate(d, t);
    e.lastMove = t;
    const double f = s ? 1 : (n > 0 ? 0.029 : 0.036);
    e.msgs.push_back({t, n * k * f});
  } else {
    // Comes before the two lines below: activate() compares t with the previous lastMove and
    // clears msgs when it starts the estimate.
    activate(d, t);
    e.lastMove = t;
    e.msgs.push_back({t, n * k});
  }
  while (e.msgs.size() > 64) e.msgs.pop_front();
}

void JogWatch::touch(int d, bool on, double t) {
  est[d].held = on;
  // A touch starts the estimate without movement, as a hand resting on the platter already stops
  // the deck. Letting go starts nothing.
  if (on) activate(d, t);
}

void JogWatch::activate(int d, double t) {
  Est& e = est[d];
  if (e.active) {
    e.lastMove = t;
    return;
  }
  const auto p = posNowOf(d);
  // Without a known position there is nothing to start from; the deck stays inactive until a later
  // touch or movement.
  if (!p) return;
  const double m = e.pos + e.corr;
  // A recent model within 60 ms of the report goes on from its own position, so the picture does
  // not jump: left at 12.00 with 12.04 reported, it stays at 12.00 and the corrections close the
  // gap. With 12.10 reported it restarts there.
  if (t - e.lastMove > 5000 || std::fabs(*p - m) > 0.06) {
    jl("старт д" + std::to_string(d + 1) + " с отчёта " + fmt("%.4f", *p) + " (модель была " +
       fmt("%.4f", m) + ")");
    e.pos = *p;
    e.corr = 0;
    e.corrTarget = 0;
  }
  e.active = true;
  e.msgs.clear();
  e.vHist.clear();
  e.hist.clear();
  e.lastMove = e.lastT = e.motorFrom = t;
  // Makes the next step() send at once.
  e.sentAt = 0;
}

void JogWatch::step(double now) {
  if (lastStep > 0 && now - lastStep > 12)
    jl("пауза расчёта " + std::to_string(static_cast<int64_t>(std::min(now - lastStep, 1e15))) +
       " мс");
  lastStep = now;
  for (int d = 0; d < DECKS; ++d) {
    Est& e = est[d];
    if (!e.active || external(d)) continue;
    const bool play = playOf(d);
    if (e.held) {
      e.spinning = false;
    } else {
      const double idle = now - e.lastMove;
      // A held deck does not get here, so a platter kept still stays active however long it is
      // held.
      if (idle > 250) {
        e.active = false;
        jl("стоп д" + std::to_string(d + 1));
        continue;
      }
      // Released while playing: the platter runs on by itself until it falls silent or its speed
      // comes near that of the motor.
      if (e.wasHeld && play) e.spinning = true;
      if (idle > 80) {
        e.spinning = false;
      } else if (e.spinning) {
        double sum = 0;
        bool any = false;
        for (const auto& m : e.msgs)
          if (now - m.t <= 20) {
            sum += m.v;
            any = true;
          }
        // Seconds of track moved within the last 20 ms, as a rate: 0.05 s gives 2.5, which keeps
        // spinning at normal pitch, while 0.02 s gives 1.0 and ends it. A backward spin is
        // negative and goes on; 20 ms without messages give 0 and end it.
        const double r = any ? sum / 0.02 : 0;
        if (r >= 0 && r <= 1.2 * pitchFactor(d)) e.spinning = false;
      }
    }
    e.wasHeld = e.held;
    // Jog rate from the newest movement samples.
    const size_t N = e.held ? 10 : 8;
    size_t taken = 0;
    double sum = 0;
    for (size_t i = e.msgs.size(); i > 0 && taken < N; --i) {
      if (now - e.msgs[i - 1].t > 60) break;
      sum += e.msgs[i - 1].v;
      ++taken;
    }
    double vi = 0;
    if (taken > 0) {
      // The time is measured from the message before the oldest one counted, so that eight
      // messages cover eight intervals. Eight of 0.0018 s over 16 ms give a rate of 0.9. Without
      // such a message 3 ms stand for the missing interval.
      const size_t oldest = e.msgs.size() - taken;
      double span;
      if (oldest > 0 && now - e.msgs[oldest - 1].t <= 90)
        span = now - e.msgs[oldest - 1].t;
      else
        span = now - e.msgs[oldest].t + 3;
      vi = 1000 * sum / std::max(span, 1.0);
    }
    // The rate jumps as messages arrive in clumps, so its mean over the last 40 ms (held) or 60 ms
    // is used.
    e.vHist.push_back({now, vi});
    const double W = e.held ? 40 : 60;
    while (!e.vHist.empty() && now - e.vHist.front().t > W) e.vHist.pop_front();
    double v = 0;
    for (const auto& h : e.vHist) v += h.v;
    if (!e.vHist.empty()) v /= static_cast<double>(e.vHist.size());
    // The motor's share grows over 20 ms after it takes over: half the pitched speed at 10 ms. The
    // other branch keeps moving the start of that ramp along.
    if (!e.held && play && !e.spinning)
      v += std::clamp((now - e.motorFrom) / 20, 0.0, 1.0) * pitchFactor(d);
    else
      e.motorFrom = now;
    const double dt = (now - e.lastT) / 1000;
    e.lastT = now;
    e.pos += v * dt;
    // A zero time constant makes the correction immediate (and 0/0 never happens).
    const double factor = corrTau > 0 ? std::min(dt * 1000 / corrTau, 1.0) : 1.0;
    // Eases the correction in rather than jumping: with a 2 ms step and a constant of 50 ms, 4 %
    // of what remains is added.
    e.corr += (e.corrTarget - e.corr) * factor;
    if (e.hist.size() >= 600) e.hist.erase(e.hist.begin(), e.hist.begin() + 100);
    // Stored without the correction, because report() adds corrTarget itself when it compares.
    e.hist.push_back({now, e.pos});
    if (now - e.sentAt >= sendEvery) {
      e.sentAt = now;
      send(d, e.pos + e.corr, v);
      jl("→ д" + std::to_string(d + 1) + " " + fmt("%.4f", e.pos + e.corr) + " " + fmt("%+.3f", v) +
         (e.held ? " К" : "") + (e.spinning ? " С" : ""));
    }
  }
}

void JogWatch::report(int d, double pos, double t, std::optional<double> speed) {
  if (d < 0 || d >= DECKS) return;
  Est& e = est[d];
  const auto lrIt = lastRep.find(d);
  const bool hadRep = lrIt != lastRep.end();
  const Rep prev = hadRep ? lrIt->second : Rep{};
  const Rep* lr = hadRep ? &prev : nullptr;
  // The same position again within 5 ms is a repeat and must not become the base of the next
  // speed.
  if (lr && lr->pos == pos && t - lr->t < 5) return;
  if (playOf(d)) playAt[d] = t;
  auto& rh = relayHist[d];
  rh.push_back({t, pos});
  std::erase_if(rh, [&](const Rep& r) { return t - r.t > 400; });
  // The relay path: with no estimate running, a deck that moves unlike normal playback is followed
  // from its reports. The limits on the gap keep the division below sensible.
  if (!e.active && !external(d) && lr && t - lr->t > 2 && t - lr->t < 250) {
    double v = (pos - lr->pos) / (t - lr->t) * 1000;
    bool go = true;
    // Faster than 20 times is a jump, for example 5 s within 100 ms. The history restarts at the
    // new position, and without a measured speed relaying ends.
    if (std::fabs(v) > 20) {
      rh = {Rep{t, pos}};
      if (!speed) {
        relayUntil[d] = 0;
        go = false;
      }
    }
    if (go) {
      const double rate = playOf(d) ? pitchFactor(d) : 0;
      if (!speed) {
        for (size_t i = rh.size(); i > 0; --i)
          if (t - rh[i - 1].t >= 150) {
            const Rep h = rh[i - 1];
            // Judged over at least 150 ms to drown the jitter of single reports: 0.16 s moved in
            // 200 ms is 0.8, off by 0.2 from a normal 1.0, and keeps the relay on for another 300
            // ms.
            if (std::fabs((pos - h.pos) / (t - h.t) * 1000 - rate) > 0.1) relayUntil[d] = t + 300;
            break;
          }
        const auto rv = relayV.find(d);
        // Averaged with the last relayed speed; the first one counts as it is.
        v = (v + (rv == relayV.end() ? v : rv->second)) / 2;
      } else {
        v = *speed;
        if (std::fabs(*speed - rate) > 0.02)
          relayUntil[d] = t + 300;
        else if (relayUntil[d] > t && std::fabs(*speed) > 0.001)
          relayUntil[d] = t + 300;
      }
      if (relayUntil[d] > t) {
        relayV[d] = v;
        // With a measured speed the position is set back by the lag: 0.04 s at speed 1 sends a
        // place 0.04 s earlier. The report's own time goes along, not the time of sending.
        send(d, speed ? pos - relayLag() * v : pos, v, t);
        jl("dvs д" + std::to_string(d + 1) + " " + fmt("%.4f", pos) + " " + fmt("%+.3f", v));
      } else {
        relayV.erase(d);
      }
    }
  }
  lastRep[d] = Rep{t, pos};
  if (e.active) {
    // Finds the newest model position at least 5 ms older than the report to compare it with.
    for (size_t i = e.hist.size(); i > 0; --i)
      if (e.hist[i - 1].t <= t - 5) {
        // Measured against corrTarget, not corr: the part still being eased in must not be
        // corrected twice. With a gain of 0.6, an error of 10 ms moves the target by 6 ms and the
        // next report finds 4 ms left.
        const double err = pos - (e.hist[i - 1].v + e.corrTarget);
        jl("отчёт д" + std::to_string(d + 1) + " " + fmt("%.4f", pos) + " ошибка " +
           fmt("%+.1f", err * 1000) + " мс");
        if (std::fabs(err) <= 0.5) {
          e.corrTarget += err * corrGain;
        } else {
          jl("сброс д" + std::to_string(d + 1) + ": прыжок");
          // More than half a second off is a jump, not drift; the next touch or movement starts
          // again from the reported position.
          e.active = false;
        }
        break;
      }
  }
}

void JogWatch::send(int deck, double pos, double rate, std::optional<double> at) {
  if (deck < 0 || deck > 255) return;
  sink(deckPosition(deck, pos, rate, at ? *at : clock()));
}

}  // namespace marovek

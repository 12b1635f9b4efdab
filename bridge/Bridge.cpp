/*
 * Turns phone datagrams and JSON messages from the core into MIDI for Serato, and sends MIDI
 * feedback to the phones heard from lately. onMessage sets the constants, the allowed list and the
 * step clock; onPacket admits datagrams against that list, drops repeats and hands the rest to
 * notes, which plays them or feeds the library knob. Phone records and their held notes are shared
 * by the packet path, the list update and the sweep, and each path that drops a phone releases its
 * notes first. Delayed blocks test a weak token before they touch the object.
 */
#include "bridge/Bridge.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "platform/Clock.h"
#include "platform/NetAddress.h"
#include "platform/Queue.h"
#include "shared/Addr.h"
#include "shared/Channel.h"
#include "shared/JSRead.h"

namespace marovek::bridge {

namespace {

// Phones quiet for longer get no feedback.
constexpr double FEEDBACK_MS = 2000;
// Must stay below PHONE_GONE_MS: the watchdog releases notes by this limit just before it erases a
// phone by the other, and an erased record can no longer release anything.
constexpr double HELD_SILENCE_MS = 1500;
constexpr double LIB_HELD_MS = 20000;
constexpr double PHONE_GONE_MS = 10000;
constexpr double LIB_LOG_GAP_MS = 5000;

// The 8 token bytes as lower-case hexadecimal, written into out.
std::string_view hex(std::span<const uint8_t, 8> bytes, std::span<char, 16> out) {
  static const char* digits = "0123456789abcdef";
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return std::string_view(out.data(), out.size());
}

// The phone key "host|port", written into out.
std::string_view phoneKey(std::string_view host, int port, std::span<char, NI_MAXHOST + 8> out) {
  // The buffer has room for the longest host, the bar and a five-digit port. The returned view is
  // valid only as long as the caller's buffer.
  char* p = std::copy(host.begin(), host.end(), out.data());
  *p++ = '|';
  p = std::to_chars(p, out.data() + out.size(), port).ptr;
  return std::string_view(out.data(), static_cast<size_t>(p - out.data()));
}

// seq a is newer than b on the 16-bit circle.
bool newer(uint16_t a, uint16_t b) {
  // The subtraction wraps: 2 against 65535 gives 3, so 2 is newer, while the reverse gives 65533
  // and is not. Equal numbers give 0 and are not newer.
  uint16_t d = static_cast<uint16_t>(a - b);
  return d >= 1 && d <= 32767;
}

}  // namespace

// A constant that is missing, unreadable or too large for an int reads as 0, so a caller cannot
// tell it from a real 0.
int Table::g(const char* name) const {
  const JS* g = raw["g"];
  if (!g || !g->object()) return 0;
  auto n = jint((*g)[name]);
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return 0;
  return static_cast<int>(*n);
}

std::shared_ptr<const Table> Table::make(JS raw) {
  auto t = std::make_shared<Table>();
  auto ch = jint(raw["ch"]);
  // A channel outside 1…16 would change the status byte's kind: the default channel instead.
  t->channel = ch && *ch >= 1 && *ch <= 16 ? static_cast<int>(*ch) : 13;
  // Moved last, because the channel is read from raw above.
  t->raw = std::move(raw);
  return t;
}

// With these numbers track 3 plays note 39 with status 0x9C, and its level goes out as CC 43 with
// status 0xBC.
JS Table::defaults() {
  return JS::Object{{"ch", 13},
                    {"g", JS::Object{{"sample", 36},
                                     {"sampleLevelCC", 40},
                                     {"libUp", 60},
                                     {"libDown", 61},
                                     {"libJumpCC", 26},
                                     {"quantize", 63}}}};
}

Bridge::Bridge(Io io, bool threadedClock)
    : io_(std::move(io)), table_(Table::make(Table::defaults())), pads_(Pads::Hooks{}) {
  // Blocks already queued can run after the bridge is gone. They hold this weak token and return
  // once it has expired.
  std::weak_ptr<bool> alive = alive_;
  auto& p = pads_.hooks;
  p.toSerato = [this](const Bytes& b) { play(b); };
  p.onSeqStep = [this](int t, int s) { io_.toCore(JS::Object{{"smcStep", JS::Array{t, s}}}); };
  p.onEvent = [this](const std::string& e, bool down) {
    io_.toCore(JS::Object{{"padEvent", JS::Array{e, down ? 1 : 0}}});
  };
  p.onTempo = [this](int d, double a) { io_.toCore(JS::Object{{"tempo", JS::Array{d, a}}}); };
  p.onLearn = [this](const std::string& n, const Bytes& b) {
    io_.toCore(JS::Object{{"learn", JS::Array{n, JS::ints(b)}}});
  };
  p.onInputs = [this](const std::vector<std::string>& names) {
    JS::Array a;
    for (const auto& n : names) a.emplace_back(n);
    io_.toCore(JS::Object{{"inputs", std::move(a)}});
  };
  // Every log line from the pads also sends the core a fresh list of the connected ones.
  p.log = [this](const std::string& line) {
    io_.log(line);
    JS::Array a;
    for (const auto& n : pads_.connected()) a.emplace_back(n);
    io_.toCore(JS::Object{{"pads", std::move(a)}});
  };
  pads_.consts = table_->raw;
  // The step callback moves to the main queue before it touches the pads or the core. hit and
  // release run wherever the clock calls them, so what they share with onMessage needs the atomic
  // table and the level lock.
  clock_ = std::make_unique<StepClock>(
      [this](int t, bool accent) { hit(t, accent); }, [this](int t) { release(t); },
      [this, alive](int n) {
        Queue::main().async([this, alive, n] {
          if (alive.expired()) return;
          pads_.setStep(n);
          io_.toCore(JS::Object{{"step", n}});
        });
      },
      threadedClock);
}

Bridge::~Bridge() {
  // The clock goes first, while the members its callbacks use still exist.
  clock_.reset();
  if (sweep_) sweep_->cancel();
}

void Bridge::startSweep() {
  std::weak_ptr<bool> alive = alive_;
  sweep_ = TimerSource::make(Queue::main(), [this, alive] {
    if (!alive.expired()) watchdog();
  });
  sweep_->schedule(std::chrono::milliseconds(500), std::chrono::milliseconds(500));
  sweep_->resume();
}

void Bridge::playBuilt(int status, int d1, int d2) {
  // Sums such as a base note of 125 plus track 3 leave the MIDI range. They are dropped here,
  // since the casts below would turn them into other bytes.
  if (status < 0x80 || status > 0xEF || d1 < 0 || d1 > 127 || d2 < 0 || d2 > 127) return;
  play({static_cast<uint8_t>(status), static_cast<uint8_t>(d1), static_cast<uint8_t>(d2)});
}

// --- messages from the core

void Bridge::onMessage(const JS& msg) {
  // The parent runtime's own messages are not ours to act on.
  if (Channel::nodeCommand(msg)) return;
  // Handled before the other keys, so the rest of the same message already works with the new
  // table.
  if (const JS* v = msg["init"]; v && v->object()) {
    std::atomic_store(&table_, Table::make(*v));
    pads_.consts = *v;
  }
  if (const auto* a = jarr(msg["allow"])) allow(*a);
  if (const auto* o = jdict(msg["seq"])) setPattern(*clock_, *o);
  if (const JS* v = msg["smc"]; v && v->object()) pads_.setTable(*v);
  if (const JS* v = msg["roles"]) pads_.setRoles(*v);
  if (const JS* v = msg["maps"]) pads_.setMaps(*v);
  if (const JS* v = msg["learn"]) pads_.setLearn(*v);
  if (msg["midi"]) midi(msg);
  if (const auto* a = jarr(msg["phoneknob"]))
    for (const auto& e : *a)
      if (auto v = jint(&e)) knobAdd(*v);
  if (const JS* s = msg["sync"]; s && s->object()) {
    auto bpm = jnum((*s)["bpm"]);
    auto beatAt = jnum((*s)["beatAt"]);
    // Only a tempo and beat time the clock can follow are kept for the next start.
    if (bpm && beatAt && StepClock::tempoOk(*bpm) && std::isfinite(*beatAt) &&
        std::abs(*beatAt - hrMs()) <= 3600000) {
      // Kept even when the clock is stopped. As sync is read before run, a message with both
      // starts on the new tempo and beat.
      lastSync_ = {*bpm, *beatAt};
      clock_->sync(*bpm, *beatAt);
    }
  }
  if (const JS* r = msg["run"]) {
    std::optional<bool> run;
    if (auto b = r->boolean()) run = *b;
    else if (auto n = r->number(); n && (*n == 0 || *n == 1)) run = *n == 1;
    if (run && *run) {
      if (lastSync_) clock_->setBpm(lastSync_->first);
      clock_->start(lastSync_ ? std::optional<double>(lastSync_->second) : std::nullopt);
    } else if (run) {
      clock_->stop();
      pads_.setStep(-1);
      io_.toCore(JS::Object{{"step", -1}});
      // hit scales levels down for unaccented steps, so after a stop the plain track volumes are
      // sent again.
      if (auto vol = clock_->volume())
        for (size_t t = 0; t < vol->size() && t < 8; ++t)
          setLevel(static_cast<int>(t), (*vol)[t]);
    }
  }
}

void Bridge::allow(const JS::Array& list) {
  allowed_.clear();
  for (const auto& e : list) {
    const auto* pair = e.array();
    if (!pair || pair->size() < 2 || !(*pair)[0].string() || !(*pair)[1].string()) continue;
    // One address may hold several tokens. The loop below keeps a phone by address alone; its
    // token is checked again with each datagram.
    allowed_[bareIp(*(*pair)[0].string())].insert(*(*pair)[1].string());
  }
  double now = hrMs();
  for (auto it = phones_.begin(); it != phones_.end();) {
    if (allowed_.count(it->second.ip)) {
      ++it;
      continue;
    }
    // A phone that leaves the list must not leave its notes sounding in Serato.
    releaseHeld(it->second, true, now);
    it = phones_.erase(it);
  }
}

void Bridge::midi(const JS& msg) {
  auto gap = jint(msg["gap"]);
  // A missing or zero gap means 15 ms, anything else below 6 means 5, and the top is 60000: 3
  // becomes 5 and 20 stays 20.
  int64_t ms = !gap || *gap == 0 ? 15 : *gap < 6 ? 5 : std::min<int64_t>(*gap, 60000);
  std::weak_ptr<bool> alive = alive_;
  int64_t i = 0;
  for (auto& m : jmsgs(msg["midi"])) {
    // Message i goes out i gaps from now, so with a gap of 20 three messages leave at 0, 20 and 40
    // ms. An empty one is not played but keeps its slot.
    Queue::main().asyncAfter(std::chrono::milliseconds(i * ms), [this, alive, m] {
      if (!alive.expired() && !m.empty()) play(m);
    });
    ++i;
  }
}

// --- the clock's closures

void Bridge::hit(int track, bool accent) {
  auto t = table();
  // The level goes out before the note so that the hit sounds at it. Volume 0.5 gives 64 with an
  // accent and 51 without.
  if (auto vol = clock_->volume(); vol && track >= 0 && static_cast<size_t>(track) < vol->size())
    setLevel(track, (accent ? 1.0 : 0.8) * (*vol)[static_cast<size_t>(track)]);
  playBuilt(0x90 + t->channel - 1, t->g("sample") + track, 127);
}

void Bridge::release(int track) {
  auto t = table();
  playBuilt(0x90 + t->channel - 1, t->g("sample") + track, 0);
}

void Bridge::setLevel(int track, std::optional<double> level) {
  if (track < 0 || track > 7) return;
  int value = 0;
  // No level, a negative one or NaN ends as 0, and anything above 1 as 127.
  if (level && *level >= 0) value = static_cast<int>(std::round(std::min(*level, 1.0) * 127));
  {
    // Guards only the compare and the store; the message is sent after the lock is released. An
    // unchanged value is not sent again.
    std::lock_guard lock(levelLock_);
    if (sentLevel_[track] == value) return;
    sentLevel_[track] = value;
  }
  auto t = table();
  playBuilt(0xB0 + t->channel - 1, t->g("sampleLevelCC") + track, value);
}

// --- phones

bool Bridge::libNote(const Table& t, int status, int note) const {
  return (status & 0x0F) == t.channel - 1 && (note == t.g("libUp") || note == t.g("libDown"));
}

void Bridge::onPacket(std::span<const uint8_t> bytes, const sockaddr_storage& addr,
                      socklen_t len) {
  if (bytes.size() < 9) return;
  // Nothing is allocated before a datagram is taken: a flood costs little time and no memory.
  const NetAddress from(reinterpret_cast<const sockaddr*>(&addr), len);
  char hostBuf[NI_MAXHOST], tokenBuf[16];
  const std::string_view host = from.host(hostBuf);
  const std::string_view ip = bareIpView(host);
  const std::string_view token = hex(bytes.last<8>(), tokenBuf);
  auto allowedIt = allowed_.find(ip);
  if (allowedIt == allowed_.end() || !allowedIt->second.contains(token)) return;
  const double now = hrMs();
  char keyBuf[NI_MAXHOST + 8];
  const std::string_view key = phoneKey(host, from.port(), keyBuf);
  auto it = phones_.find(key);
  if (it == phones_.end()) {
    // Must come before the insertion, as it may erase another phone to make space. The prefix
    // passed is the host with its bar.
    if (!makeRoom(key.substr(0, host.size() + 1), now)) return;
    Phone p;
    p.addr = addr;
    p.len = std::min<socklen_t>(len, sizeof addr);
    p.ip = std::string(ip);
    p.datagrams = {DATAGRAM_BURST, now};
    it = phones_.emplace(std::string(key), std::move(p)).first;
    if (io_.openSocket) it->second.socket = io_.openSocket(it->second);
  }
  // Pings count against the budget too, and a datagram over it does not refresh seen.
  if (!it->second.datagrams.take(now, DATAGRAMS_PER_S, DATAGRAM_BURST)) return;
  Phone& phone = it->second;
  phone.seen = now;
  // A ping is 'P', eight bytes to echo and the eight-byte token, 17 in all.
  if (bytes[0] == 'P' && bytes.size() >= 17) {
    std::string pong(1, 'p');
    pong.append(reinterpret_cast<const char*>(bytes.data()) + 1, 8);
    io_.udpSend(pong, phone);
    return;
  }
  // A MIDI datagram is 'M', a two-byte sequence number with the high byte first, three MIDI bytes
  // and the token. System messages from 0xF0 up are refused.
  if (bytes[0] != 'M' || bytes.size() < 14 || bytes[3] < 0x80 || bytes[3] > 0xEF ||
      bytes[4] > 0x7F || bytes[5] > 0x7F)
    return;
  uint16_t seq = static_cast<uint16_t>(bytes[1] << 8 | bytes[2]);
  if (phone.dup.count(seq)) return;
  // dup and order hold the same numbers: the set finds a repeat, the queue tells which number is
  // oldest. Both must change together.
  if (phone.order.size() >= WINDOW) {
    phone.dup.erase(phone.order.front());
    phone.order.pop_front();
  }
  phone.dup.insert(seq);
  phone.order.push_back(seq);
  libArrowLog(bytes);
  notes(phone, bytes, seq);
}

bool Bucket::take(double now, double perS, double burst) {
  // Refills by elapsed time up to the burst: at 100 per second, 50 ms add 5. Moving the time on
  // even after a refusal keeps an interval from counting twice.
  left = std::min(burst, left + (now - at) * perS / 1000);
  at = now;
  if (left < 1) return false;
  left -= 1;
  return true;
}

bool Bridge::makeRoom(std::string_view prefix, double now) {
  // The keys of one host are neighbours in the table.
  size_t own = 0;
  for (auto i = phones_.lower_bound(prefix); i != phones_.end() && i->first.starts_with(prefix);
       ++i)
    if (++own >= PHONES_PER_ADDRESS) return false;
  if (phones_.size() < MAX_PHONES) return true;
  auto oldest = phones_.begin();
  for (auto i = phones_.begin(); i != phones_.end(); ++i)
    if (i->second.seen < oldest->second.seen) oldest = i;
  // A full table gives up only its longest-silent phone, and only past QUIET_MS; otherwise the
  // newcomer is refused.
  if (now - oldest->second.seen <= QUIET_MS) return false;
  releaseHeld(oldest->second, true, now);
  phones_.erase(oldest);
  return true;
}

void Bridge::notes(Phone& phone, std::span<const uint8_t> bytes, uint16_t seq) {
  uint8_t st = bytes[3], d1 = bytes[4], d2 = bytes[5];
  auto t = table();
  int kind = st & 0xF0;
  if (kind == 0x80 || kind == 0x90) {
    bool on = kind == 0x90 && d2 > 0;
    if (libNote(*t, st, d1)) {
      // The knob reads 127 as one step back and 1 as one step forward. The release of a library
      // note does nothing.
      if (on) knobAdd(d1 == t->g("libUp") ? 127 : 1);
      return;
    }
    int k = (st & 0x0F) * 256 + d1;
    auto stored = phone.noteSeq.find(k);
    if (stored != phone.noteSeq.end() && newer(stored->second, seq)) {
      // If release 11 overtakes press 10, the press arrives older with nothing held, and is played
      // with its own release. A late release, or a late press while the note is held, is dropped.
      if (!on || phone.held.count(k)) return;
      // The newer message already released the note: let the short press be heard.
      play({st, d1, d2});
      play({static_cast<uint8_t>(0x80 | (st & 0x0F)), d1, 0});
      return;
    }
    phone.noteSeq[k] = seq;
    if (on) phone.held[k] = {st, d1, hrMs()};
    else phone.held.erase(k);
    play({st, d1, d2});
    return;
  }
  if (kind == 0xB0 && (st & 0x0F) == t->channel - 1 && d1 == t->g("libJumpCC")) {
    knobAdd(d2);
    return;
  }
  play({st, d1, d2});
}

void Bridge::feedback(const Bytes& bytes) {
  if (bytes.size() != 3) return;
  ++outSeq_;
  std::string packet{'M', static_cast<char>(outSeq_ >> 8), static_cast<char>(outSeq_ & 0xFF),
                     static_cast<char>(bytes[0]), static_cast<char>(bytes[1]),
                     static_cast<char>(bytes[2])};
  double now = hrMs();
  for (auto& [key, phone] : phones_)
    if (now - phone.seen <= FEEDBACK_MS) {
      // Sent twice against loss. Both copies carry the same sequence number, so the second can be
      // known as a repeat.
      io_.udpSend(packet, phone);
      io_.udpSend(packet, phone);
    }
}

void Bridge::releaseHeld(Phone& phone, bool all, double now) {
  auto t = table();
  double silence = now - phone.seen;
  for (auto it = phone.held.begin(); it != phone.held.end();) {
    const auto& h = it->second;
    // notes() never stores a library note as held, so this matches one held before a new table
    // made it a library note.
    bool lib = libNote(*t, h.st, h.n) && now - h.at > LIB_HELD_MS;
    if (all || silence > HELD_SILENCE_MS || lib) {
      play({static_cast<uint8_t>(0x80 | (h.st & 0x0F)), h.n, 0});
      it = phone.held.erase(it);
    } else {
      ++it;
    }
  }
}

void Bridge::watchdog() {
  double now = hrMs();
  for (auto it = phones_.begin(); it != phones_.end();) {
    releaseHeld(it->second, false, now);
    if (now - it->second.seen > PHONE_GONE_MS) it = phones_.erase(it);
    else ++it;
  }
}

// --- library knob

void Bridge::knobAdd(int64_t v) {
  // Bounded so that no sum of outside numbers overflows.
  constexpr int64_t LIMIT = int64_t{1} << 40;
  // Values from 64 up stand for negative steps, as in a relative controller: 127 is -1, 65 is -63,
  // while 63 stays 63.
  knobPending_ = std::clamp<int64_t>(knobPending_ + std::clamp(v >= 64 ? v - 128 : v, -LIMIT, LIMIT),
                                     -LIMIT, LIMIT);
  knobFlush();
}

void Bridge::knobFlush() {
  if (knobPending_ == 0 || knobArmed_) return;
  // The raw monotonic clock: a wall-clock step back must not hold the knob.
  double remaining = KNOB_GAP_MS - (hrMs() - knobLast_);
  if (remaining > 0) {
    knobArmed_ = true;
    std::weak_ptr<bool> alive = alive_;
    Queue::main().asyncAfter(
        std::chrono::microseconds(static_cast<int64_t>(std::ceil(remaining * 1000))),
        [this, alive] {
          if (alive.expired()) return;
          // Must be cleared first, or knobFlush would return at once and the pending steps would
          // stay.
          knobArmed_ = false;
          knobFlush();
        });
    return;
  }
  // One message carries at most 63 steps: a sum of 100 leaves as 63 and, a gap later, 37. Negative
  // steps go out as s + 128, so -5 is 123.
  int64_t s = std::clamp<int64_t>(knobPending_, -63, 63);
  knobPending_ -= s;
  auto t = table();
  playBuilt(0xB0 + t->channel - 1, t->g("libJumpCC"), static_cast<int>(s >= 0 ? s : s + 128));
  knobLast_ = hrMs();
  if (knobPending_ != 0) knobFlush();
}

void Bridge::libArrowLog(std::span<const uint8_t> bytes) {
  auto t = table();
  uint8_t st = bytes[3], d1 = bytes[4], d2 = bytes[5];
  if ((st & 0x0F) != t->channel - 1) return;
  const char* kind;
  if ((st & 0xF0) == 0x90) {
    if (d2 == 0 || (d1 != t->g("libUp") && d1 != t->g("libDown"))) return;
    kind = "нотой";
  } else if ((st & 0xF0) == 0xB0 && d1 == t->g("libJumpCC")) {
    kind = "ручкой";
  } else {
    return;
  }
  libArrows_.n += 1;
  double now = hrMs();
  // The count covers all presses since the last line: after a line at 0 s, presses at 1, 2 and 6 s
  // give one line with 3.
  if (now - libArrows_.at > LIB_LOG_GAP_MS) {
    io_.log(std::string("LIBRARY: ▲▼ с телефона по Wi-Fi (") + kind + ", " +
            std::to_string(libArrows_.n) + " шт.)");
    libArrows_ = {0, now};
  }
}

}  // namespace marovek::bridge

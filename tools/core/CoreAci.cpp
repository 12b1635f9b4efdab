// Serato's control-interface values: the dispatch by group, the deck values, and one-off
// questions.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/Clock.h"
#include "platform/Queue.h"
#include "shared/Base64.h"
#include "tools/core/Core.h"
#include "tools/core/host/SeratoHost.h"
#include "tools/core/serato/ArgReaders.h"

namespace marovek {

using namespace std::chrono_literals;

namespace {

bool inAciDeck(std::string_view name) {
  for (auto n : ACI_DECK)
    if (n == name) return true;
  return false;
}

// The number of slots followed for a per-slot name; "beat_jump_step" takes any slot.
std::optional<int64_t> slotLimit(std::string_view name) {
  if (name == "beat_jump_step") return std::numeric_limits<int64_t>::max();
  for (const auto& [n, count] : ACI_SLOTS)
    if (n == name) return count;
  return std::nullopt;
}

// The group may arrive as an int or a float. A float must be exactly equal, so 1.0 is group 1 and
// 1.5 is no group; text and blobs never match.
bool groupIs(const OSCArg& a, int g) {
  if (auto* i = std::get_if<int32_t>(&a)) return *i == g;
  if (auto* f = std::get_if<float>(&a)) return *f == static_cast<float>(g);
  return false;
}

// Decks count from 0 in the code and from 1 in the log: deck 0 reads "дека 1".
std::string deckText(int deck) { return "дека " + std::to_string(deck + 1); }

// One question to Serato while it waits; `done` is shared with its entry in aciWait.
struct AciQuestion {
  std::string name, key;
  uint64_t id;
  double start;
  std::shared_ptr<bool> done;
  // Shared by the waiter and the timer: whichever sets `done` first calls it, so the asker gets
  // one answer.
  std::shared_ptr<std::function<void(Core::AciResult)>> answer;
};

// Every 0.25 s until answered: Serato's log may call the name invalid; 4 s is the limit.
void aciTick(const std::weak_ptr<Core>& weak, const std::shared_ptr<AciQuestion>& q) {
  auto self = weak.lock();
  // Not scheduling another tick ends the chain, either because the waiter has answered or because
  // the core is gone.
  if (!self || *q->done) return;
  using Kind = Core::AciResult::Kind;
  std::optional<Kind> result;
  if (self->host) {
    // The log is read before the lookup, so a rejection written since the last tick can count now.
    self->host->readLog();
    if (self->host->invalidAci.contains(q->name)) result = Kind::invalid;
  }
  // Checked only on a tick, so the timeout comes at the first tick at or after 4000 ms. A
  // rejection found on the same tick wins.
  if (!result && nowMs() - q->start >= 4000) result = Kind::noReply;
  if (!result) {
    Queue::main().asyncAfter(250ms, [weak, q] { aciTick(weak, q); });
    return;
  }
  *q->done = true;
  // A newer question with the same key owns the entry now; it must keep waiting.
  auto it = self->aciWait.find(q->key);
  // If question 5 times out while the entry carries id 6, the entry stays. Erasing comes before
  // the answer, so a reply that asks the same question again keeps its new entry.
  if (it != self->aciWait.end() && it->second.id == q->id) self->aciWait.erase(it);
  (*q->answer)(Core::AciResult{*result, {}});
}

}  // namespace

// A missing argument gives a default JS. A blob becomes Base64 text, so the result alone does not
// tell it from a string.
JS Core::argJS(const OSCArg* a) {
  if (!a) return JS();
  if (auto* i = std::get_if<int32_t>(a)) return JS(*i);
  if (auto* f = std::get_if<float>(a)) return JS(static_cast<double>(*f));
  if (auto* s = std::get_if<std::string>(a)) return JS(*s);
  return JS(Base64::encode(std::get<OSCBlob>(*a).bytes));
}

// These texts must match the std::to_string parts of the keys made in queryAci, or the waiting
// question is not found.
std::string Core::argKey(const OSCMessage& m, size_t i) {
  const OSCArg* a = argAt(m, i);
  if (!a) return "undefined";
  if (auto* n = std::get_if<int32_t>(a)) return std::to_string(*n);
  if (auto* f = std::get_if<float>(a)) return JS::number(*f);
  if (auto* s = std::get_if<std::string>(a)) return *s;
  return "[blob]";
}

void Core::aciStatus(const OSCMessage& m) {
  // The address must have at least 12 characters, as substr throws on a shorter one. The rest is
  // the bare name that queries use.
  const std::string name = m.address.substr(12);
  // The arguments are group, deck, slot and value. The deck position holds the sampler slot for
  // group 1 and the effect unit for group 4.
  auto deck = intArg(m, 1);
  auto slot = intArg(m, 2);
  const OSCArg* value = argAt(m, 3);

  auto wait = aciWait.find(name + "|" + argKey(m, 0) + "|" + argKey(m, 1) + "|" + argKey(m, 2));
  if (wait != aciWait.end()) {
    // Moved out and erased before the call, because the callback may ask again and change the map
    // under the iterator.
    auto fn = std::move(wait->second.fn);
    aciWait.erase(wait);
    if (fn) fn(value);
  }

  // An answered question does not use up the message; its value still updates the shared state
  // below.
  const OSCArg* group = argAt(m, 0);
  // The three names listed here go to the sampler whatever their group, even when the group is
  // missing.
  if ((group && groupIs(*group, 1)) || name == "sample_player_bank_select" ||
      name == "sample_player_master_output_select" || name == "sample_player_volume") {
    // The sampler slot travels in the second argument.
    int s = deck && *deck >= 0 && *deck <= std::numeric_limits<int>::max() ? static_cast<int>(*deck)
                                                                           : -1;
    if (samplerAci) samplerAci(name, s, value);
    return;
  }
  if (name == "library_prepare_tab") {
    if (libPrepareTab) libPrepareTab(jsNumber(value) == 1);
    return;
  }
  if (name == "num_decks_displayed") {
    double n = jsNumber(value);
    // Infinities too: the number reaches the phone and the status reply.
    numDecks = (n == 0 || !std::isfinite(n)) ? 2 : n;
    for (int d = 0; d < DECKS; ++d) phone->dirty(d);
    return;
  }
  if (!group || std::holds_alternative<std::string>(*group) ||
      std::holds_alternative<OSCBlob>(*group))
    return;
  // Only groups 0 and 4 are followed from here; other numbers are dropped.
  if (groupIs(*group, 0)) return onAci(name, deck, slot, value);
  if (groupIs(*group, 4)) return fxUnit(name, deck, slot, value);
}

void Core::fxUnit(const std::string& name, std::optional<int64_t> unit, std::optional<int64_t> slot,
                  const OSCArg* value) {
  // A unit's values are kept on the deck with the same index, so the unit must pass the deck range
  // before it is used.
  if (!unit || *unit < 0 || *unit >= DECKS || !slot) return;
  const int u = static_cast<int>(*unit);
  Deck& d = *decks[u];
  if (name == "effect_bank_beats_multiplier") {
    double v = jsNumber(value);
    // Kept unreported rather than stored as NaN or an infinity.
    d.fxBeats = std::isfinite(v) ? std::optional(v) : std::nullopt;
    phone->dirty(u);
  } else if (name == "effect_select" && *slot >= 1 && *slot <= 3) {
    // Created with the first name. Slots count from 1 here, so slot 3 is stored at index 2.
    if (!d.fxNames) d.fxNames = std::vector<std::string>(3);
    (*d.fxNames)[*slot - 1] = jsString(value);
    phone->dirty(u);
  } else if (name == "effect_bank_channel_assign" && *slot >= 0 && *slot <= 6) {
    // Slots count from 0 here, unlike the effect names, so 0 to 6 fill the seven entries directly.
    if (!d.fxAssign) d.fxAssign = std::vector<double>(7, 0.0);
    double v = jsNumber(value);
    // Any nonzero number means assigned: 0.5 becomes 1, while 0 and NaN become 0.
    double f = (v != 0 && !std::isnan(v)) ? 1 : 0;
    double& cur = (*d.fxAssign)[*slot];
    if (cur != f)
      log("FX" + std::to_string(u + 1) + ": назначение слот " + std::to_string(*slot) + " = " +
          JS::number(f) + " (0 = M, 1–4 = каналы)");
    cur = f;
    phone->dirty(u);
  }
}

void Core::onAci(const std::string& name, std::optional<int64_t> deck, std::optional<int64_t> slot,
                 const OSCArg* value) {
  // The range is tested on the 64-bit value, before the cast and before it indexes the decks.
  if (!deck || *deck < 0 || *deck >= DECKS) return;
  const int n = static_cast<int>(*deck);
  if (inAciDeck(name)) {
    decks[n]->setDeckAci(name, num0(value));
    phone->dirty(n);
    return;
  }
  if (name == "loop_length" || name == "loop") {
    loopAci(name, n, value);
    phone->dirty(n);
    return;
  }
  // Marked ahead of the slot checks, so even a value dropped below marks the deck.
  phone->dirty(n);
  if (!slot || *slot < 0) return;
  auto limit = slotLimit(name);
  // The limit is a count, so a limit of 8 admits slots 0 to 7.
  if (!limit || *slot >= *limit) return;
  slotAci(name, n, *slot, value);
}

// Follows a loop through two separate values, the length index and the on/off state. An index
// change resizes a known region, and switching on finds the region among the deck's loops or works
// it out from the playhead.
void Core::loopAci(const std::string& name, int n, const OSCArg* value) {
  Deck& d = *decks[n];
  const double v = num0(value);
  if (name == "loop_length") {
    auto old = d.loopLenIdx;
    d.loopLenIdx = v;
    if (old && *old != v && d.loopRegion) {
      auto [s, e] = *d.loopRegion;
      // The start stays and each index step doubles or halves the length: a region of 10–12 s
      // becomes 10–14 s when the index goes from 7 to 8, and 10–11 s when it goes from 7 to 6.
      double end = s + std::exp2(v - *old) * (e - s);
      // A wild index step would make an endless region; keep the old one then.
      if (std::isfinite(end)) d.loopRegion = Deck::Region{s, end};
    }
    return;
  }
  const bool on = v == 1;
  const bool wasOn = d.loopOn;
  d.loopOn = on;
  if (!on) {
    d.loopRegion.reset();
    return;
  }
  // A repeated "on" must keep the region; working it out again would use a playhead that has moved
  // since.
  if (wasOn) return;
  const double p = d.posNow();
  d.loopRegion.reset();
  for (const auto& l : d.loops) {
    // Loops are in milliseconds, the playhead in seconds. A loop of 10000–12000 ms matches from
    // 9.85 s to 12.05 s, and the first match wins.
    if (l.start / 1000 - 0.15 <= p && l.start < l.end && p <= l.end / 1000 + 0.05) {
      d.loopRegion = Deck::Region{l.start / 1000, l.end / 1000};
      break;
    }
  }
  if (!d.loopRegion) {
    // The reported index comes first, then the deck's own loopLen, then 7. If loopSec gives no
    // length, the region stays unknown.
    double idx = d.loopLenIdx ? *d.loopLenIdx : d.loopLen ? *d.loopLen : 7;
    if (auto len = d.loopSec(idx)) {
      double s = d.quantize != 0 ? d.snapBeat(p) : p;
      d.loopRegion = Deck::Region{s, s + *len};
    }
  }
  std::string line = deckText(n) + " луп вкл: ";
  if (d.loopRegion) {
    char text[96];
    std::snprintf(text, sizeof text, "%.3f–%.3f", d.loopRegion->s, d.loopRegion->e);
    line += text;
  } else {
    line += "границы неизвестны";
  }
  log(line);
}

void Core::slotAci(const std::string& name, int n, int64_t slot64, const OSCArg* value) {
  Deck& d = *decks[n];
  // Clamped only to keep the cast in range; beat_jump_step below uses the full slot64.
  const int slot = static_cast<int>(std::min<int64_t>(slot64, std::numeric_limits<int>::max()));
  if (name == "slot_loop_lock") {
    d.loopLock[slot] = isOne(value) ? 1 : 0;
  } else if (name == "cue_point_set") {
    const double age = nowMs() - d.loadedAt;
    // Read before it is overwritten, because only a change from 0 to 1 after the load window makes
    // a cue fresh.
    const int old = d.set[slot];
    const int now = isOne(value) ? 1 : 0;
    d.set[slot] = now;
    // Within the load window a cue is the file's own; after it, it is the DJ's edit.
    if (old == 0 && now == 1 && age > LOAD_WINDOW_MS) d.fresh.insert(slot);
    if (now == 0) d.fresh.erase(slot);
    if (old != now) {
      // After the load window the stored time and colour belong to the previous cue, so they are
      // dropped and a new cue takes the playhead position, snapped to the beat under quantize.
      // Within the window they are kept.
      if (age > LOAD_WINDOW_MS) {
        d.cueMs.erase(slot);
        d.fileColors.erase(slot);
        d.trigSec.erase(slot);
        if (now == 1) {
          double t = d.posNow();
          if (d.quantize != 0) t = d.snapBeat(t);
          d.trigSec[slot] = t;
        }
      }
      log(deckText(n) + " хоткью " + std::to_string(slot + 1) + " " +
          (now == 1 ? "поставлен" : "удалён"));
    }
  } else if (name == "cue_point") {
    // -1 on any slot means the deck has no track; 0 still means a loaded track.
    d.hasTrack = jsNumber(value) != -1;
    d.pressed[slot] = isOne(value) ? 1 : 0;
    if (isOne(value)) {
      log(deckText(n) + " пэд " + std::to_string(slot + 1) + " нажат");
      // A later press replaces one still pending.
      d.pendingTrig = Deck::Trigger{slot, nowMs()};
    }
  } else if (name == "cue_point_text_display") {
    d.text[slot] = jsString(value);
  } else if (name == "loop_text_display") {
    std::string now = jsString(value);
    // Taken before the text is overwritten, as only a label going from empty to filled can add a
    // loop.
    const bool wasEmpty = d.loopText[slot].empty();
    d.loopText[slot] = now;
    if (wasEmpty && !now.empty()) {
      bool known = false;
      // A loop already listed for this slot is not added a second time.
      for (const auto& l : d.loops) known = known || l.index == slot;
      // A label appearing on an active loop after the load window saves that loop.
      if (nowMs() - d.loadedAt > LOAD_WINDOW_MS && d.loopRegion && !known)
        d.loops.push_back(DeckLoop{slot, d.loopRegion->s * 1000, d.loopRegion->e * 1000, ""});
    }
    if (now.empty()) std::erase_if(d.loops, [slot](const DeckLoop& l) { return l.index == slot; });
  } else if (name == "codfather_st") {
    const double v = truthy(value) ? 1 : 0;
    if (d.stems[slot] != v)
      log(deckText(n) + " стем " + std::to_string(slot + 1) + " " + (v == 1 ? "вкл" : "выкл"));
    d.stems[slot] = v;
  } else if (name == "codfather_fx") {
    d.stemFx[slot] = truthy(value) ? 1 : 0;
  } else if (name == "codfather_gain") {
    d.stemGain[slot] = num0(value);
  } else if (name == "beat_jump_step") {
    // The slot number is itself the step: slot 5 with value 1 sets the step to 5. Other values are
    // ignored, so a step being switched off does not disturb the current one.
    if (isOne(value)) d.jumpStep = static_cast<double>(slot64);
  }
}

void Core::queryAci(const std::string& name, int64_t deck, int64_t slot, int64_t set,
                    std::function<void(AciResult)> reply) {
  // This reply runs before queryAci returns, unlike the out-of-range one below, which is queued.
  if (!paired() || !serato->session) return reply(AciResult{AciResult::Kind::notConnected, {}});
  auto fits = [](int64_t v) {
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
  };
  // Serato cannot be asked about numbers the message cannot carry.
  if (!fits(deck) || !fits(slot) || !fits(set)) {
    Queue::main().async([reply = std::move(reply)] {
      reply(AciResult{AciResult::Kind::invalid, {}});
    });
    return;
  }
  // A rejection left from an earlier question would otherwise end this one at its first tick.
  if (host) host->invalidAci.erase(name);

  const std::string key =
      name + "|" + std::to_string(set) + "|" + std::to_string(deck) + "|" + std::to_string(slot);
  const double start = nowMs();
  auto done = std::make_shared<bool>(false);
  auto answer = std::make_shared<std::function<void(AciResult)>>(std::move(reply));
  const uint64_t id = ++aciSeq_;
  // Registered before sending, so the answer finds its waiter. Asking the same thing again
  // replaces the waiter, and the older question can then end only through aciTick, as invalid or
  // without a reply.
  aciWait[key] = AciWaiter{id, [done, answer](const OSCArg* a) {
                             if (*done) return;
                             *done = true;
                             (*answer)(AciResult{AciResult::Kind::value, argJS(a)});
                           }};
  serato->session->send(OSCMessage(
      "/Register/Status/ACI/" + name,
      {static_cast<int32_t>(set), static_cast<int32_t>(deck), static_cast<int32_t>(slot)}));

  // The waiter holds its own copies of both pointers, so moving them here leaves it intact.
  auto q = std::make_shared<AciQuestion>(
      AciQuestion{name, key, id, start, std::move(done), std::move(answer)});
  std::weak_ptr<Core> weak = weak_from_this();
  Queue::main().asyncAfter(250ms, [weak, q] { aciTick(weak, q); });
}

}  // namespace marovek

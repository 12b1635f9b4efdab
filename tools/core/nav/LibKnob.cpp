// Moving Serato's library cursor with MIDI: the browse knob (one timeline for every batch,
// acceleration learnt from bursts, a dead-knob guard), cursor steps with their learnt pace, and
// the chase that brings the cursor onto a row batch by batch.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "platform/Clock.h"
#include "platform/Queue.h"
#include "tools/core/Core.h"
#include "tools/core/Wifi.h"
#include "tools/core/host/Mapping.h"
#include "tools/core/nav/Lib.h"

namespace marovek {

namespace {

// A MIDI status byte holds the message type in its high half and a zero-based channel in its low
// half, hence the minus one: channel 1 gives 0xB0 here and 0x90 for notes.
constexpr int STATUS_CC = 0xB0 | (Mapping::GLOBAL_CHANNEL - 1);
constexpr int NOTE_ON = 0x90 | (Mapping::GLOBAL_CHANNEL - 1);
// Milliseconds between the messages of a burst.
constexpr int BURST_GAP = 15;
constexpr double POLL = 15;

std::chrono::nanoseconds boundedDur(double ms) {
  // A day bounds any wait; NaN and negatives wait nothing.
  const double m = ms > 0 ? std::min(ms, 86400000.0) : 0;
  return std::chrono::nanoseconds(static_cast<int64_t>(m * 1e6));
}

JS msg(int a, int b, int c) { return JS(JS::Array{JS(a), JS(b), JS(c)}); }

std::string signedNum(int v) {
  std::string out;
  if (v > 0) out += '+';
  out += std::to_string(v);
  return out;
}

}  // namespace

// For measuring waits and intervals. It is a different clock from nowMs(), so values of the two
// must not be compared.
double Lib::monoMs() { return static_cast<double>(Clock::current().timerNs()) / 1e6; }

// Holds Lib weakly while waiting; if it has been destroyed by the time the timer fires, the
// coroutine stays suspended.
void Lib::Sleep::await_suspend(std::coroutine_handle<> h) {
  std::weak_ptr<Lib> weak = lib->weak_from_this();
  Queue::main().asyncAfter(boundedDur(ms), [weak, h] {
    if (weak.lock()) h.resume();
  });
}

// Unlike Sleep, this keeps Lib locked for the whole call, so fn may use the reference until it
// returns. It can't be cancelled: callbacks that may be outdated must check chaseId themselves.
void Lib::later(double ms, std::function<void(Lib&)> fn) {
  std::weak_ptr<Lib> weak = weak_from_this();
  Queue::main().asyncAfter(boundedDur(ms), [weak, fn = std::move(fn)] {
    if (auto self = weak.lock()) fn(*self);
  });
}

// The route is chosen when the batch leaves, not when it is scheduled, so a bridge that appears
// during the delay is used. With neither route the batch is dropped.
void Lib::bridge(JS::Array msgs, int gap, double delayMs) {
  JS batch(JS::Object{{"midi", JS(std::move(msgs))}, {"gap", gap}});
  auto out = [](Lib& l, const JS& b) {
    if (l.toBridge) {
      l.toBridge(b);
    } else if (l.core->wifi) {
      l.core->wifi->toBridge({{"midi", *b["midi"]}, {"gap", *b["gap"]}});
    }
  };
  if (delayMs > 0)
    later(delayMs, [out, batch](Lib& l) { out(l, batch); });
  else
    out(*this, batch);
}

// Sends a relative move in pieces of at most 63 rows: positive values go as they are, negative
// ones as 128 minus the size. For -100 that is 65 (63 up) and then 91 (37 up). Returns the
// milliseconds from now until the last piece is due, including the wait for earlier batches; zero
// sends nothing and reserves no time.
double Lib::jump(int n) {
  JS::Array msgs;
  for (int64_t left = std::llabs(static_cast<int64_t>(n)); left > 0;) {
    const int c = static_cast<int>(std::min<int64_t>(left, 63));
    msgs.push_back(msg(STATUS_CC, Mapping::G::libJumpCC, n > 0 ? c : 128 - c));
    left -= c;
  }
  if (msgs.empty()) return 0;
  const double count = static_cast<double>(msgs.size());
  const double now = monoMs();
  // The batch starts after whatever is already on the timeline and then reserves its own stretch,
  // so two batches can't overlap.
  const double start = std::max(now, knobFreeAt);
  knobFreeAt = start + KNOB_GAP * count;
  bridge(std::move(msgs), static_cast<int>(KNOB_GAP), start - now);
  return (start - now) + KNOB_GAP * (count - 1);
}

// Full-size turns sent close together, to make use of Serato's acceleration. How far they carry is
// not known in advance, so jumpTo() measures it afterwards. The extra KNOB_GAP keeps the next
// batch from joining the burst.
void Lib::burst(int dir, int count) {
  JS::Array msgs;
  for (int i = 0; i < count; ++i)
    msgs.push_back(msg(STATUS_CC, Mapping::G::libJumpCC, dir >= 1 ? 63 : 65));
  const double now = monoMs();
  const double start = std::max(now, knobFreeAt);
  knobFreeAt = start + BURST_GAP * std::max(count, 0) + KNOB_GAP;
  bridge(std::move(msgs), BURST_GAP, start - now);
}

// Tests the condition before the first sleep, so one that already holds costs no time. It doesn't
// report a timeout; callers test the state again themselves.
Task<void> Lib::waitFor(std::function<bool()> cond, double limit) {
  const double t0 = monoMs();
  while (!cond() && !(monoMs() - t0 > limit)) co_await sleep(POLL);
}

bool Lib::dbBehind() {
  if (listSettling()) return true;
  // Passes run only while a phone shows the library or a probe asked for them.
  if (!sdb || (open.empty() && !(nowMs() < probeUntil))) return false;
  // With no version taken yet, the database counts as not read.
  return !sdbVer || sdb->version() != *sdbVer;
}

Task<void> Lib::listTaken() {
  if (!dbNav()) co_return;
  // Long enough for the settling rule and a few slow or locked reads of the database.
  auto w = waitFor([this] { return !dbBehind(); }, LIST_SETTLE + 1200);
  co_await w;
}

// Returns once the position has stayed the same for the quiet time and the knob's timeline has run
// out, or at the limit. Without the knob check, a pause before a delayed batch would pass for the
// end of the move.
Task<void> Lib::settle(Pos pos, double limit, double quiet) {
  const double t0 = monoMs();
  int v = pos();
  double changed = t0;
  if (!(limit > 0)) co_return;
  for (;;) {
    co_await sleep(POLL);
    const double now = monoMs();
    if (int p = pos(); p != v) {
      v = p;
      changed = now;
    }
    if (now - changed >= quiet && now >= knobFreeAt) co_return;
    if (now - t0 >= limit) co_return;
  }
}

Task<bool> Lib::jumpTo(std::string label, Pos target, Pos cur, std::optional<std::string> expect) {
  // A dead knob is tried again after a minute, with a clean failure count.
  if (jumpDead && monoMs() - jumpDeadAt > 60000) {
    jumpDead = false;
    jumpFails = 0;
  }
  if (jumpDead) co_return false;
  if (expect) jumpExpect = JumpExpect{*expect, nowMs()};

  // Far targets are approached with accelerated bursts, at most four. Each break here only leaves
  // this stage; the exact stage below then decides between success and failure.
  for (int b = 0; b < 4; ++b) {
    if (navCancelled()) break;
    const int c = cur(), t = target();
    if (c < 0 || t < 0) break;
    const int d = std::abs(t - c);
    if (d < 190) break;
    // The model is 63 rows for the first message and 63 times knobAccel for each later one. For a
    // distance of 1000 and an acceleration of 4, (1000 - 63) / 252 is 3.7, which gives 4 messages
    // and about 819 rows: short of the target, leaving the rest to the exact stage. The minimum of
    // two also keeps n - 1 above zero for the measurement below.
    const int n = std::max(2, static_cast<int>(std::floor((d - 63) / (63 * knobAccel))) + 1);
    burst(t > c ? 1 : -1, n);
    // A reading that moves within KEEPS_UP follows the screen: the burst is judged once it
    // stays still briefly, before a late second reading of the same screen can sway it. Only a
    // watcher that shows the move later trails: its reading is given time to catch up.
    auto moving = waitFor([&] { return cur() != c; }, KEEPS_UP);
    co_await moving;
    bool trails = false;
    if (cur() == c && watchTrails()) {
      trails = true;
      auto late = waitFor([&] { return cur() != c; }, WATCH_LAG - KEEPS_UP);
      co_await late;
    }
    if (cur() == c) {
      auto taken = listTaken();
      co_await taken;
    }
    if (cur() == c) break;
    auto still = trails ? settle(cur, WATCH_LAG, WATCH_QUIET) : settle(cur, 1500);
    co_await still;
    auto taken = listTaken();
    co_await taken;
    const int moved = std::abs(cur() - c);
    // The same model solved for the acceleration: 819 rows from 4 messages give 756 / 189 = 4.
    // Shorter moves say nothing about it, and the clamp keeps one odd reading from spoiling the
    // next burst.
    if (moved >= 64) knobAccel = std::clamp((moved - 63) / ((n - 1) * 63.0), 1.0, 8.0);
  }

  // r counts the exact jumps sent: the first and up to two corrections. From row 10 to 50, a jump
  // of 40 that lands on 48 is followed by one of 2, and the next pass finds the cursor on target
  // with r at 2.
  for (int r = 0;;) {
    if (navCancelled()) co_return false;
    const int c0 = cur(), t = target();
    if (c0 < 0 || t < 0) co_return false;
    if (c0 == t) {
      log("LIBRARY: " + label + " — ручкой" + (r == 2 ? " (поправок: 1)" : ""));
      if (r > 0) confirmCursor();
      co_return true;
    }
    // Must be read before jump(), which moves knobFreeAt past this batch.
    const double playAt = std::max(monoMs(), knobFreeAt);
    const double dur = jump(t - c0);
    const bool early = dbNav() || !watchSeesFocus();
    const std::optional<std::string> crate0 = crate ? std::optional(crate->id) : std::nullopt;
    auto crateNow = [this] { return crate ? std::optional(crate->id) : std::nullopt; };
    double movedAt = -1;  // when the reading first left c0
    auto landing = waitFor(
        [&] {
          const int c = cur();
          if (c != c0 && movedAt < 0) movedAt = monoMs();
          // When early is set, any movement or a change of the open crate ends the wait; otherwise
          // only the target does, so a reading taken midway is not judged as the landing.
          return c == t || (early && (c != c0 || crateNow() != crate0));
        },
        dur + 400);
    co_await landing;
    if (cur() != t) {
      auto taken = listTaken();
      co_await taken;
    }
    if (early) {
      // The cursor has moved but may still be on its way, so it gets the rest of the playing time
      // before a correction is worked out from where it is.
      if (const int c = cur(); c != t && c != c0) {
        auto rest = waitFor([&] { return cur() == t; }, dur + 250);
        co_await rest;
      }
    } else if (cur() != t && watchTrails() && !(movedAt >= 0 && movedAt - playAt <= KEEPS_UP)) {
      // The watcher has not followed the move as it played: judged once its reading caught up.
      auto seen = waitFor([&] { return cur() != c0; }, WATCH_LAG);
      co_await seen;
      auto still = settle(cur, WATCH_LAG, WATCH_QUIET);
      co_await still;
    }
    ++r;
    // Only the first jump can show that the knob does nothing. With early set, the failure is
    // reported but not counted towards a dead knob; otherwise two in a row switch the knob off for
    // a minute.
    if (r == 1) {
      if (const int c = cur(); c == c0) {
        if (early) {
          const std::string sel =
              dbAct && dbAct->sel ? std::to_string(*dbAct->sel) : std::string("nil");
          log("LIBRARY: " + label + " — ручка " + signedNum(t - c0) + ": курсор " +
              std::to_string(c0) + " → " + std::to_string(c) + " (цель " + std::to_string(t) +
              "), крейт " + (crate ? crate->name : std::string("?")) + ", sel " + sel);
          confirmCursor();
          co_return false;
        }
        ++jumpFails;
        confirmCursor();
        if (jumpFails < 2) {
          log("LIBRARY: ручка браузера не сдвинула курсор — попробую ещё раз в следующий раз");
        } else {
          jumpDead = true;
          jumpDeadAt = monoMs();
          log("LIBRARY: ручка браузера не двигает курсор 2 раза подряд (Serato не перезапускали "
              "после обновления маппинга?) — минуту по-старому");
        }
        co_return false;
      }
      // Any movement clears the count, so separate failures don't add up.
      jumpFails = 0;
    }
    // The last correction is judged against a fresh target, as the list may have shifted
    // meanwhile.
    if (r == 3) {
      const bool there = cur() == target();
      if (there) log("LIBRARY: " + label + " — ручкой (поправок: 2)");
      confirmCursor();
      co_return there;
    }
  }
}

// Sent after failures as well as successes, so the phone gets the current row however the move
// ended.
void Lib::confirmCursor() {
  send(JS(JS::Object{{"k", "sel"}, {"i", index()}, {"c", 1}}));
  if (cur) send(JS(JS::Object{{"k", "cur"}, {"n", *cur}, {"c", 1}}));
}

// Positive n steps down. At most 40 steps go out per call, and the number is returned so that the
// caller can work out the time and the expected row.
int Lib::sendSteps(int n) {
  const int note = n > 0 ? Mapping::G::libDown : Mapping::G::libUp;
  const int count = static_cast<int>(std::min<int64_t>(std::llabs(static_cast<int64_t>(n)), 40));
  if (!toBridge && !core->wifi) return count;
  JS::Array msgs;
  for (int i = 0; i < count; ++i) {
    msgs.push_back(msg(NOTE_ON, note, 127));
    // A note-on with velocity 0 is MIDI's note-off, so each step is a full press and release.
    msgs.push_back(msg(NOTE_ON, note, 0));
  }
  bridge(std::move(msgs), stepGap, 0);
  return count;
}

// Slows the steps when fewer than 85% landed: 15 of 20 turns a gap of 40 ms into 60. Batches under
// 4 steps are too small to judge. The gap only grows here, up to 150 ms, and is saved.
void Lib::stepTune(int sent, int landed) {
  if (sent < 4 || !(static_cast<double>(landed) / sent < 0.85) || stepGap > 149) return;
  stepGap = static_cast<int>(std::min(150L, std::lround(stepGap * 1.5)));
  log("LIBRARY: Serato успел " + std::to_string(landed) + " из " + std::to_string(sent) +
      " шагов — темп реже: " + std::to_string(stepGap) + " мс");
  saveFile(STEP_FILE(), JS(JS::Object{{"gap", stepGap}}).text());
}

// ---- chase ----

struct Lib::ChaseRun {
  int id = 0;
  std::string label;
  Pos target, cur;
  std::function<void()> done;
  int batches = 0;
  // Distance left when the last batch was sent; the next reading has to beat it.
  int best = 0;
  int dir = 0;
  bool overshot = false;
  // True when no batch is waiting to be measured for pace.
  bool tuneIdle = true;
  int tuneSent = 0, tuneBase = 0;
  int base = 0;
  double sentAt = 0;  // monotonic
  double waitMs = 0;
  int seen = 0;       // the cursor at the last tick
  double seenAt = 0;  // when it last changed (monotonic)
};

// Taking a new chaseId ends any earlier chase or walk. The first check runs at once, so if the
// cursor is already on the target, done is called before this returns.
void Lib::chase(std::string label, Pos target, Pos cur, std::function<void()> done) {
  auto s = std::make_shared<ChaseRun>();
  s->id = ++chaseId;
  s->label = std::move(label);
  s->target = std::move(target);
  s->cur = std::move(cur);
  s->done = std::move(done);
  chaseCheck(s, s->target(), s->cur());
}

void Lib::chaseCheck(const std::shared_ptr<ChaseRun>& s, int t, int c) {
  const std::string head = "LIBRARY: доезд (" + s->label + ")";
  if (!s->tuneIdle && c >= 0) {
    // Clipped to the number sent, so a cursor that moved further for some other reason doesn't
    // count as more than all the steps.
    stepTune(s->tuneSent, std::min(std::abs(c - s->tuneBase), s->tuneSent));
    s->tuneIdle = true;
  }
  if (t < 0 || c < 0) return log(head + " — позиция неизвестна, стоп");
  if (c == t) {
    log(head + " — на месте");
    if (s->done) s->done();
    return;
  }
  const int delta = t - c;
  // The first change of side switches to single steps and is exempt from the progress test. With
  // 30 to go and a landing 2 past the target, the remaining steps go back one by one; after that,
  // each batch must bring the cursor closer or the chase stops.
  if (s->dir != 0 && (delta > 0 ? 1 : -1) != s->dir && !s->overshot) {
    s->overshot = true;
    log(head + " — проскочил, дальше по шагу");
  } else if (s->batches > 0 && std::abs(delta) >= s->best) {
    return log(head + " — ближе не стало (" + std::to_string(s->best) + " → " +
               std::to_string(std::abs(delta)) + "), стоп");
  }
  // The limit covers all batches, those before an overshoot included.
  if (s->batches >= (s->overshot ? 12 : 8)) return log(head + " — не доехал, стоп");
  ++s->batches;
  s->best = std::abs(delta);
  s->dir = delta > 0 ? 1 : -1;
  const int k = sendSteps(s->overshot ? s->dir : delta);
  s->sentAt = monoMs();
  s->base = c;
  // Each step is two messages, each stepGap apart: 40 steps at 10 ms take 800 ms.
  s->waitMs = 2.0 * k * stepGap;
  s->tuneSent = k;
  s->tuneBase = c;
  s->tuneIdle = false;
  s->seen = c;
  s->seenAt = s->sentAt;
  // Crate chases note the row this batch should reach: 5 steps up from row 10 give 5.
  if (!s->label.starts_with("трек")) expect = Expect{c + k * s->dir, nowMs()};
  log(head + " " + (delta > 0 ? "▼" : "▲") + std::to_string(k) + " (осталось " + signedNum(delta) + ")");
  later(50, [s](Lib& l) { l.chaseTick(s); });
}

void Lib::chaseTick(const std::shared_ptr<ChaseRun>& s) {
  if (chaseId != s->id) return;
  const double now = monoMs(), since = now - s->sentAt;
  if (const int c = s->cur(); c != s->seen) {
    s->seen = c;
    s->seenAt = now;
  }
  // A trailing watcher can report a row in the middle of the move, so its reading must also have
  // been quiet for a while before the batch is judged.
  const bool still = !watchTrails() || now - s->seenAt >= WATCH_QUIET;
  // Movement alone is not enough: judging before all steps have played would make unplayed steps
  // look lost, which would slow the pace and send a wrong next batch.
  if (s->cur() != s->base && since > s->waitMs + 200 && still)
    return chaseCheck(s, s->target(), s->cur());
  if (since > s->waitMs + 2500) return log("LIBRARY: доезд (" + s->label + ") — смотритель не увидел сдвига, стоп");
  later(50, [s](Lib& l) { l.chaseTick(s); });
}

}  // namespace marovek

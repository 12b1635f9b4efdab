/*
 * Turns an eight-track step pattern into timed events and fires them through callbacks, from its
 * own thread or for a caller that uses planNow and takeDue. start and sync fix t0_, the time of
 * step 0, and n_, the next step to plan; plan fills queue_ a little ahead, and the loop takes what
 * is due and fires it. mu_ guards the state. fireMu_ is taken before mu_ and held during the
 * loop's callbacks, so stop can wait for a batch to end. The free setPattern at the end translates
 * a JS object into the pattern.
 */
#include "bridge/StepClock.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/Clock.h"
#include "shared/JSRead.h"

namespace marovek::bridge {

namespace {

// A beat time further away than this is no bar of a playing deck; its step count would overflow.
constexpr double MAX_BEAT_DISTANCE = 3600000;

// Step numbers go negative when the anchoring beat lies ahead, and the built-in remainder would
// then be negative too: step -3 of 16 must give index 13.
long long floorMod(long long a, long long m) {
  long long r = a % m;
  return r < 0 ? r + m : r;
}

// The highest priority the system allows us; normal priority otherwise, silently.
void realTime() {
  sched_param p{};
  p.sched_priority = sched_get_priority_max(SCHED_FIFO);
  (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
}

}  // namespace

StepClock::StepClock(Hit hit, Release release, OnStep onStep, bool threaded)
    : hit_(std::move(hit)), release_(std::move(release)), onStep_(std::move(onStep)) {
  // Started in the body, when all members the loop uses have been constructed.
  if (threaded) thread_ = std::thread([this] { loop(); });
}

StepClock::~StepClock() {
  {
    // The flags change under the lock, so the thread can't check them, miss the notification and
    // then sleep on.
    std::lock_guard lock(mu_);
    quit_ = true;
    running_ = false;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool StepClock::tempoOk(double bpm) { return std::isfinite(bpm) && bpm > 20 && bpm < 300; }

void StepClock::setPattern(const std::function<void(SeqPattern&)>& change) {
  std::lock_guard lock(mu_);
  // Runs with mu_ held, so plan never sees a half-changed pattern. Events already queued keep the
  // old one.
  change(pattern_);
}

void StepClock::setBpm(double bpm) {
  if (!tempoOk(bpm)) return;
  std::lock_guard lock(mu_);
  bpm_ = bpm;
}

double StepClock::startOf(long long k, int track) const {
  double step = stepMs();
  double t = t0_ + static_cast<double>(k) * step;
  // Odd steps start late by up to a third of a step for a shuffle of 1: 40 ms with steps of 120
  // ms. The test is != 0 because the remainder of a negative odd number is -1.
  if (k % 2 != 0) t += pattern_.shuffle[static_cast<size_t>(track)] * step / 3;
  return t;
}

// Needs mu_ held. It goes on from n_, so repeated calls don't plan a step twice.
void StepClock::plan() {
  int last = std::clamp(pattern_.lastStep, 1, 16);
  double step = stepMs();
  double until = hrMs() + AHEAD;
  while (t0_ + static_cast<double>(n_) * step < until) {
    long long f = n_++;
    int idx = static_cast<int>(floorMod(f, last));
    double base = t0_ + static_cast<double>(f) * step;
    lastBase_ = base;
    queue_.push_back({Event::Step, base, idx});
    for (int r = 0; r < 8; ++r) {
      const SeqStep& s = pattern_.tracks[static_cast<size_t>(r)][static_cast<size_t>(idx)];
      if (!s.on || pattern_.muted[static_cast<size_t>(r)]) continue;
      if (pattern_.solo && *pattern_.solo != r) continue;
      double start = startOf(f, r);
      // Measured to the track's next start, so shuffle stretches even steps and shortens odd ones:
      // 160 and 80 ms for a shuffle of 1 and steps of 120 ms.
      double len = startOf(f + 1, r) - start;
      int parts = std::clamp(s.sub, 1, 4);
      double sub = len / parts;
      // The release comes 3 ms before the next part, but no sooner than halfway: a part of 120 ms
      // is held for 117, one of 4 ms for 2.
      double gate = std::max(sub / 2, sub - 3);
      // The accent belongs to the first part that sounds. With four parts and mask 0b0110 the
      // first is silent, so it moves to part 1. A mask of 0 plays all parts.
      int accentAt = 0;
      if (s.mask != 0 && s.sub >= 2 && (s.mask & 1) == 0)
        for (int i = 1; i <= 3; ++i)
          if (i < s.sub && (s.mask & (1 << i))) {
            accentAt = i;
            break;
          }
      for (int i = 0; i < parts; ++i) {
        if (s.mask != 0 && !(s.mask & (1 << i))) continue;
        double t = start + i * len / parts;
        queue_.push_back({Event::HitOn, t, r, i == accentAt && s.accent});
        queue_.push_back({Event::HitOff, t + gate, r});
      }
    }
  }
  // Shuffled tracks put events out of order, while the search for due events stops at the first
  // later one. A stable sort keeps a step's own event ahead of its hits at the same time.
  std::stable_sort(queue_.begin(), queue_.end(),
                   [](const Event& a, const Event& b) { return a.t < b.t; });
}

void StepClock::anchor(double beatAt) {
  double step = stepMs();
  double base = lastBase_ ? *lastBase_ : hrMs() - step / 2;
  t0_ = beatAt;
  // Takes the step of the new grid nearest to the last planned one and goes on with the one after
  // it, so none is played twice. With steps of 125 ms, a beat at 1000 and a last step at 1260,
  // that is step 2, so n_ is 3, at 1375. With no step planned yet, the half step taken off makes
  // it the first step after now.
  n_ = static_cast<long long>(std::floor((base - beatAt) / step + 0.5)) + 1;
}

void StepClock::sync(double bpm, double beatAt) {
  if (!tempoOk(bpm) || !std::isfinite(beatAt)) return;
  std::lock_guard lock(mu_);
  if (std::abs(beatAt - hrMs()) > MAX_BEAT_DISTANCE) return;
  if (std::abs(bpm - bpm_) > 0.01 || !running_) {
    bpm_ = bpm;
    jumps_.clear();
    anchor(beatAt);
    return;
  }
  double bar = 4 * 60000 / bpm;
  // The distance from t0_ to the beat with whole bars taken out. At 120 bpm a bar is 2000 ms, so
  // t0_ = 10000 and a beat at 14030 give 30.
  double err = std::round((t0_ - beatAt) / bar) * bar + beatAt - t0_;
  if (std::abs(err) <= 40) {
    jumps_.clear();
    // Small errors are eased out by a fifth, at most 2 ms per call, so the correction stays
    // inaudible as a jump: 5 moves t0_ by 1, 30 by 2.
    t0_ += std::clamp(0.2 * err, -2.0, 2.0);
    return;
  }
  // A large error is believed only when three readings in a row lie within 15 ms: 60, 64 and 70
  // re-anchor, while 60, 64 and 90 drop the oldest and wait for another.
  jumps_.push_back(err);
  if (jumps_.size() >= 3) {
    auto [lo, hi] = std::minmax_element(jumps_.begin(), jumps_.end());
    if (*hi - *lo < 15) {
      jumps_.clear();
      anchor(beatAt);
    } else {
      jumps_.erase(jumps_.begin());
    }
  }
}

void StepClock::start(std::optional<double> beatAt) {
  {
    std::lock_guard lock(mu_);
    if (running_) return;
    if (beatAt && (!std::isfinite(*beatAt) || std::abs(*beatAt - hrMs()) > MAX_BEAT_DISTANCE))
      beatAt.reset();
    running_ = true;
    queue_.clear();
    // Otherwise anchor would count on from the last step of the previous run.
    lastBase_.reset();
    if (beatAt) {
      anchor(*beatAt);
    } else {
      // With no usable beat the pattern starts from its first step almost at once.
      t0_ = hrMs() + 5;
      n_ = 0;
    }
    plan();
  }
  cv_.notify_all();
}

void StepClock::stop() {
  // Waits until the loop has fired its current batch, so no hit from it can follow the releases
  // below. The locks are taken in the same order as in the loop.
  std::lock_guard firing(fireMu_);
  bool was;
  {
    std::lock_guard lock(mu_);
    was = running_;
    running_ = false;
    queue_.clear();
  }
  if (was)
    for (int r = 0; r < 8; ++r) release_(r);
}

std::optional<std::vector<double>> StepClock::volume() {
  std::lock_guard lock(mu_);
  return pattern_.volume;
}

double StepClock::bpm() {
  std::lock_guard lock(mu_);
  return bpm_;
}

double StepClock::t0() {
  std::lock_guard lock(mu_);
  return t0_;
}

bool StepClock::running() {
  std::lock_guard lock(mu_);
  return running_;
}

std::vector<StepClock::Event> StepClock::queued() {
  std::lock_guard lock(mu_);
  return queue_;
}

void StepClock::planNow() {
  std::lock_guard lock(mu_);
  if (running_) plan();
}

std::vector<StepClock::Event> StepClock::takeDue(double now) {
  std::lock_guard lock(mu_);
  std::vector<Event> due;
  if (!running_) return due;
  // Events up to 0.05 ms ahead count as due, the same margin at which the loop ends its waiting.
  auto end = std::find_if(queue_.begin(), queue_.end(),
                          [&](const Event& e) { return e.t > now + 0.05; });
  due.assign(queue_.begin(), end);
  queue_.erase(queue_.begin(), end);
  plan();
  return due;
}

void StepClock::fire(const Event& e) const {
  switch (e.kind) {
    case Event::Step: onStep_(e.value); break;
    case Event::HitOn: hit_(e.value, e.accent); break;
    case Event::HitOff: release_(e.value); break;
  }
}

void StepClock::loop() {
  pthread_setname_np(pthread_self(), "STEP SEQ");
  realTime();
  while (true) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return running_ || quit_; });
      if (quit_) return;
    }
    std::vector<Event> due;
    double next;
    {
      // Held from taking the events to firing the last; otherwise stop could release the tracks in
      // between and a hit would sound after it.
      std::lock_guard firing(fireMu_);
      {
        std::lock_guard lock(mu_);
        if (quit_) return;
        // stop() may have come between the wait and here.
        if (!running_) continue;
        double now = hrMs();
        auto end = std::find_if(queue_.begin(), queue_.end(),
                                [&](const Event& e) { return e.t > now + 0.05; });
        due.assign(queue_.begin(), end);
        queue_.erase(queue_.begin(), end);
        plan();
        next = queue_.empty() ? now + 10 : queue_.front().t;
        next = std::max(next, hrMs());
      }
      for (const auto& e : due) fire(e);
    }
    double wait = next - hrMs();
    if (wait > 2.5) {
      // Condition variables wait on CLOCK_MONOTONIC, not the raw clock: wait the raw distance.
      std::unique_lock lock(mu_);
      if (running_ && !quit_)
        cv_.wait_for(lock, std::chrono::duration<double, std::milli>(wait - 1.5));
    } else {
      while (hrMs() < next - 0.05) {
      }
    }
  }
}

// Changes only the fields present in the object. A given "tracks" list replaces all steps, so
// missing rows and cells become empty.
void setPattern(StepClock& clock, const JS::Object& seq) {
  JS obj(seq);
  clock.setPattern([&](SeqPattern& p) {
    if (const auto* rows = jarr(obj["tracks"])) {
      p.tracks = {};
      for (size_t r = 0; r < 8 && r < rows->size(); ++r) {
        const auto* cells = jarr(&(*rows)[r]);
        if (!cells) continue;
        for (size_t s = 0; s < 16 && s < cells->size(); ++s) {
          const JS& c = (*cells)[s];
          if (!c.object()) continue;
          SeqStep& st = p.tracks[r][s];
          st.on = jtruthy(c["on"]);
          st.accent = jtruthy(c["accent"]);
          auto sub = jint(c["sub"]);
          // Only kept within int here; plan brings the number of parts to 1…4.
          st.sub = static_cast<int>(std::clamp<int64_t>(sub.value_or(1), -1000, 1000));
          auto mask = jint(c["mask"]);
          st.mask = static_cast<int>(mask.value_or(0) & 0xFFFF);
        }
      }
    }
    if (const JS* v = obj["lastStep"]) {
      auto n = jint(v);
      p.lastStep = n ? static_cast<int>(std::clamp<int64_t>(*n, 1, 16)) : 16;
    }
    if (const auto* a = jarr(obj["shuffle"]))
      for (size_t i = 0; i < 8; ++i) {
        auto d = i < a->size() ? jnum(&(*a)[i]) : std::nullopt;
        // Missing, non-numeric or infinite entries count as no shuffle, since a bad value would
        // spoil the event times.
        p.shuffle[i] = d && std::isfinite(*d) ? *d : 0;
      }
    if (const auto* a = jarr(obj["muted"]))
      for (size_t i = 0; i < 8; ++i) p.muted[i] = i < a->size() && jtruthy(&(*a)[i]);
    if (const JS* v = obj["solo"]) {
      // Null or any other non-integer ends the solo.
      auto n = jint(v);
      p.solo = n && *n >= INT32_MIN && *n <= INT32_MAX ? std::optional<int>(static_cast<int>(*n))
                                                       : std::nullopt;
    }
    if (const JS* v = obj["volume"]) {
      if (const auto* a = jarr(v)) {
        std::vector<double> vol;
        for (const auto& e : *a) {
          auto d = jnum(&e);
          vol.push_back(d ? *d : 0);
        }
        p.volume = std::move(vol);
      } else {
        // A volume that is present but no list clears the stored one; an absent volume leaves it
        // alone.
        p.volume.reset();
      }
    }
  });
}

}  // namespace marovek::bridge

// The step sequencer's clock: turns the pattern and the tempo into hits, releases and step
// changes a little ahead of time, fires them on a thread of its own, and keeps the grid on the
// master deck's bars. Times are raw monotonic milliseconds (hrMs), shared with the core.
#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "shared/JS.h"

namespace marovek::bridge {

struct SeqStep {
  bool on = false;
  bool accent = false;
  int sub = 1;   // sub-steps; above 4 plays as 4
  int mask = 0;  // bit i plays sub-step i; 0 plays all
};

struct SeqPattern {
  std::array<std::array<SeqStep, 16>, 8> tracks{};
  int lastStep = 16;
  std::array<double, 8> shuffle{};  // odd steps late by this many thirds of a step
  std::array<bool, 8> muted{};
  std::optional<int> solo;
  std::optional<std::vector<double>> volume;  // for the hit closure; the clock ignores it
};

class StepClock {
 public:
  using Hit = std::function<void(int track, bool accent)>;
  using Release = std::function<void(int track)>;
  using OnStep = std::function<void(int step)>;

  struct Event {
    enum Kind { Step, HitOn, HitOff } kind;
    double t;
    int value;  // the step index or the track
    bool accent = false;
  };

  // How far ahead planning goes, in ms.
  static constexpr double AHEAD = 40;

  // threaded = false leaves firing to the caller (tests drive plan and fire by hand).
  StepClock(Hit hit, Release release, OnStep onStep, bool threaded = true);
  ~StepClock();
  StepClock(const StepClock&) = delete;
  StepClock& operator=(const StepClock&) = delete;

  void setPattern(const std::function<void(SeqPattern&)>& change);
  // Only a finite tempo in 20 < bpm < 300 is taken: outside it planning never ends or floods.
  void setBpm(double bpm);
  void sync(double bpm, double beatAt);
  void start(std::optional<double> beatAt);
  // After it returns, every hit already fired has had its release and no other hit comes
  // until the next start().
  void stop();
  std::optional<std::vector<double>> volume();

  // For tests and the thread: state read under the lock, planning, and the due events.
  double bpm();
  double t0();
  bool running();
  std::vector<Event> queued();
  void planNow();
  // Takes every queued event due by `now` (+0.05 ms) and plans on.
  std::vector<Event> takeDue(double now);
  void fire(const Event& e) const;

  static bool tempoOk(double bpm);

 private:
  double stepMs() const { return 60000.0 / bpm_ / 4; }
  double startOf(long long k, int track) const;
  void plan();
  void anchor(double beatAt);
  void loop();

  Hit hit_;
  Release release_;
  OnStep onStep_;
  // Held while the thread takes and fires due events, and by stop() until its releases are
  // out: a hit taken before stop() is never fired after stop()'s release of its track.
  // Taken before mu_, never while mu_ is held.
  std::mutex fireMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  SeqPattern pattern_;
  double bpm_ = 120;
  double t0_ = 0;
  bool running_ = false;
  long long n_ = 0;
  std::optional<double> lastBase_;
  std::vector<Event> queue_;
  std::vector<double> jumps_;
  bool quit_ = false;
  std::thread thread_;
};

// Applies a "seq" object from the core to the clock's pattern.
void setPattern(StepClock& clock, const JS::Object& seq);

}  // namespace marovek::bridge

#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace marovek {

// How the analyses share out their work. Tests vary both; results never depend on them.
struct AnalysisSettings {
  // Worker threads per analysis; 0: one per processor it may run on, at most 4. The analysis
  // needs about half the decoder's CPU time: more threads only crowd a busy machine.
  int threads = 0;
  // Frames of stereo audio handed on at a time (about 0.75 s at 44.1 kHz).
  std::size_t segmentFrames = 32768;
};

void setAnalysisSettings(const AnalysisSettings& settings);
AnalysisSettings analysisSettings();

// A stretch of interleaved stereo 16-bit audio: `first` is the number of its first frame in the
// track, counted with any silent lead in front.
struct Segment {
  std::size_t first = 0;
  std::vector<int16_t> samples;
  std::size_t frames() const { return samples.size() / 2; }
  std::size_t end() const { return first + frames(); }
};
using SegmentPtr = std::shared_ptr<const Segment>;

// Runs an analysis's tasks on its own worker threads. Ordered tasks run one at a time, in the
// order they were added (the filters that run through the whole track); the others run in any
// order, beside them. The first exception a task throws comes back from wait().
class FrameWork {
 public:
  explicit FrameWork(int threads);
  ~FrameWork();
  FrameWork(const FrameWork&) = delete;
  FrameWork& operator=(const FrameWork&) = delete;

  // A sensible throttle() limit for a feeder: some 40 segments, a few megabytes of audio, are
  // enough to ride out a worker's late turn.
  static constexpr std::size_t THROTTLE = 256;
  void ordered(std::function<void()> task);
  void any(std::function<void()> task);
  // Blocks while more than `limit` tasks are waiting or running, so that audio arriving faster
  // than it is analysed waits in the converter's pipe instead of in memory.
  void throttle(std::size_t limit);
  // Until every task added so far has run.
  void wait();
  // Drops the tasks not yet started and waits for the running ones; no task runs after it.
  void stop();

 private:
  void serve();
  bool next(std::function<void()>& task, bool& ordered);

  std::mutex m_;
  std::condition_variable work_, done_;
  std::deque<std::function<void()>> ordered_;
  bool orderedBusy_ = false;
  std::deque<std::function<void()>> others_;
  std::size_t outstanding_ = 0;
  bool stop_ = false;
  std::exception_ptr error_;
  std::vector<std::thread> threads_;
};

// Cuts audio that arrives in pieces of any size into whole-frame segments of the configured
// length, starting at frame `lead`. A trailing odd sample is no frame and is dropped.
class Segmenter {
 public:
  Segmenter(std::size_t lead, std::size_t segmentFrames);
  // Calls `sealed` with every segment that fills up.
  void add(std::span<const int16_t> samples, const std::function<void(SegmentPtr)>& sealed);
  // Calls `sealed` with the last, partial segment when it holds a frame; returns the frame
  // count of the track, lead included.
  std::size_t finish(const std::function<void(SegmentPtr)>& sealed);

 private:
  std::size_t next_;
  std::size_t frames_;
  std::shared_ptr<Segment> open_;
  bool oddSample_ = false;
  int16_t odd_ = 0;
};

}  // namespace marovek

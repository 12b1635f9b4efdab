#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen/ScreenCapture.h"
#include "tools/libwatch/Frame.h"
#include "tools/libwatch/WatchState.h"

namespace marovek {

class Queue;
class HeaderSearch;
class TextRecognizer;
class TimerSource;
class Watcher;

// Serato's window as the window list shows it.
struct SeratoWindow {
  uint64_t id = 0;
  Rect frame;
};

// A display connection; a server that is busy accepting others is asked again for up to 2 s.
std::unique_ptr<ScreenCapture> openScreen();

// The viewable top-level windows of class "Serato DJ Pro": the largest one (of equal ones, the
// first listed). Nothing when Serato shows no window.
std::optional<SeratoWindow> largestSerato(const std::vector<ScreenCapture::Window>& windows);

// Keeps a stream of frames of Serato's list matched to its window: finds the window and the
// list's header, and builds, rebuilds or drops the stream. restart() runs on one serial
// queue, so two restarts never overlap and never build two streams.
class Capture {
 public:
  Capture(WatchState& state, Watcher& watcher);
  ~Capture();

  // One pass (on the capture's own queue, waited for). False when the display cannot be
  // reached: the caller then reports the failure.
  bool restart();
  // restart() queued; `then` runs on the main queue afterwards.
  void restartAsync(std::function<void()> then = nullptr);

  // Grabs the stream's area now and hands the frame to `got` (capture queue); null without a
  // stream or when the grab fails.
  void grabNow(std::function<void(FramePtr)> got);

  // Called with the failure text when the capture cannot work; the program ends.
  std::function<void(const std::string&)> failed;

 private:
  void pass();
  std::optional<double> listTop(const SeratoWindow& w);
  void startStream(const SeratoWindow& w, double top);
  void stopStream();
  void grab();

  WatchState& st_;
  Watcher& watcher_;
  std::shared_ptr<Queue> layoutQ_;  // restarts and the header search
  std::shared_ptr<Queue> grabQ_;    // the stream's grabs
  std::unique_ptr<ScreenCapture> screen_;  // layout queue
  std::unique_ptr<TextRecognizer> ocr_;    // layout queue
  std::unique_ptr<HeaderSearch> headers_;  // layout queue
  std::unique_ptr<ScreenCapture> grabber_;  // grab queue
  std::shared_ptr<TimerSource> timer_;
  bool running_ = false;
  double layoutAt_ = -1e18;
  SeratoWindow streamWin_;
  ScreenCapture::Rect source_;
  std::atomic<int> inFlight_{0};
  ScreenCapture::Image shot_;  // grab queue: the capture buffer, reused
  FramePtr lastDelivered_;     // grab queue: the last frame handed to the analysis
};

}  // namespace marovek

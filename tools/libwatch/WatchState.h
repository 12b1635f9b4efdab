#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "shared/JS.h"

namespace marovek {

class Queue;

// A rectangle in global display points, origin top-left, y down.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool zero() const { return x == 0 && y == 0 && width == 0 && height == 0; }
  bool operator==(const Rect&) const = default;
};

// The watcher's program-wide values: the modes, the two work queues, the geometry that the
// capture publishes and every other part reads, and the two shared operations send and log.
// Values read on several queues are read and written whole.
class WatchState {
 public:
  std::atomic<bool> replay{false};
  std::atomic<bool> debug{false};
  std::atomic<bool> dbMode{false};
  std::shared_ptr<Queue> ocrQ;     // text recognition and "rows" replies
  std::shared_ptr<Queue> framesQ;  // captured frames and focus clicks

  // Where reports go: one JSON object per call. Installed by the program (a UDP sender) or by
  // tests; in replay mode send() prints instead.
  std::function<void(const std::string& json)> out;
  // Log lines: standard error unless replaced.
  std::function<void(std::string_view)> logSink;

  void send(const JS::Object& object) const;
  void log(std::string_view text) const;

  Rect frame() const;
  void setFrame(Rect r);
  double listTopY() const { return listTopY_.load(); }
  void setListTopY(double v) { listTopY_.store(v); }
  std::pair<double, double> numberCol() const;
  void setNumberCol(std::pair<double, double> v);
  double titleEnd() const { return titleEnd_.load(); }
  void setTitleEnd(double v) { titleEnd_.store(v); }

 private:
  mutable std::mutex lock_;
  Rect frame_;
  std::pair<double, double> numberCol_{0.205, 0.25};
  std::atomic<double> listTopY_{-1};
  std::atomic<double> titleEnd_{0.62};
};

}  // namespace marovek

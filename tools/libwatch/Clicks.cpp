/*
 * Turns positions in the captured list into screen points, posts clicks or wheel steps there and
 * puts the pointer back. Both methods work from the frame and list top in WatchState and finish in
 * a delayed block on the main queue. That block holds a plain `this`, so the object must outlive
 * it; it also sends the reply, even without a poster.
 */
#include "tools/libwatch/Clicks.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/Queue.h"
#include "platform/screen/InputPoster.h"

namespace marovek {

namespace {

InputPoster::Point point(double x, double y) {
  return {static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))};
}

}  // namespace

Clicks::Clicks(WatchState& state, InputPoster* poster) : st_(state), poster_(poster) {}

void Clicks::clickAt(double x, double y, bool reply) {
  const Rect frame = st_.frame();
  const double top = st_.listTopY();
  if (frame.zero()) return;
  // Only points inside the captured list: anything else would land in another program.
  if (!std::isfinite(x) || !std::isfinite(y) || x < 0 || x >= frame.width || y < 0 ||
      y >= frame.height - top)
    return;
  auto win = seratoWindow ? seratoWindow() : std::nullopt;
  if (!win) return;
  // y counts from the list's top: with the frame at (100, 50) and the top at 200, the point (10,
  // 30) becomes (110, 280).
  const InputPoster::Point p = point(frame.x + x, frame.y + top + y);
  std::optional<InputPoster::Point> back = poster_ ? poster_->pointer() : std::nullopt;
  // If the pointer's position is unknown, it is left at the click point.
  const InputPoster::Point l = back.value_or(p);
  std::chrono::milliseconds delay{0};
  if (poster_ && !poster_->isActive(win->id)) {
    poster_->activate(win->id);
    // Gives the activation time to take effect before the click.
    delay = std::chrono::milliseconds(100);
  }
  Queue::main().asyncAfter(delay, [this, p, l, reply] {
    if (poster_) {
      poster_->click(p, 1);
      poster_->warp(l);
    }
    if (reply) st_.send({{"clicked", JS(1)}});
  });
}

void Clicks::scrollArea(const std::string& area, int64_t lines, bool warp) {
  const Rect frame = st_.frame();
  const double top = st_.listTopY();
  if (frame.zero()) return;
  // Aims at mid-height of the list; in a frame 1000 wide, area "c" is 80 from the left edge and
  // others 500.
  const InputPoster::Point p = point(frame.x + frame.width * (area == "c" ? 0.08 : 0.5),
                                     frame.y + top + (frame.height - top) * 0.5);
  std::optional<InputPoster::Point> back = poster_ ? poster_->pointer() : std::nullopt;
  const InputPoster::Point l = back.value_or(p);
  if (warp && poster_) poster_->warp(p);
  lines = std::clamp<int64_t>(lines, -MAX_LINES, MAX_LINES);
  // Posts at most 10 lines at a time: 25 goes out as 10, 10, 5 and -25 as -10, -10, -5. Zero posts
  // nothing but is still answered.
  while (lines != 0) {
    const int step = static_cast<int>(std::clamp<int64_t>(lines, -10, 10));
    if (poster_) {
      if (warp)
        poster_->wheel(p, step);
      else
        poster_->sendWheel(p, step);
    }
    if (onStep) onStep(step, warp);
    lines -= step;
  }
  Queue::main().asyncAfter(std::chrono::milliseconds(30), [this, warp, l] {
    if (warp && poster_) poster_->warp(l);
    st_.send({{"scrolled", JS(1)}});
  });
}

}  // namespace marovek

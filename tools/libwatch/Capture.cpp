/*
 * Follows Serato's window and feeds pictures of its list to the analysis. The layout queue runs
 * pass(), which finds the window and the list's header and starts or stops the stream; the grab
 * queue takes pictures on a timer. grab() drops unchanged pictures and hands new ones to the
 * watcher on the frames queue. The layout queue waits for the grab queue in startStream() and
 * stopStream(), so code on the grab queue must not wait for the layout queue.
 */
#include "tools/libwatch/Capture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/Clock.h"
#include "platform/Queue.h"
#include "platform/TimerSource.h"
#include "platform/ocr/TextRecognizer.h"
#include "tools/libwatch/HeaderSearch.h"
#include "tools/libwatch/Watcher.h"

namespace marovek {

namespace {

FramePtr frameOf(std::vector<uint8_t> bgra, int w, int h) {
  auto f = std::make_shared<Frame>();
  f->w = w;
  f->h = h;
  f->stride = static_cast<size_t>(w) * 4;
  f->bytes = std::move(bgra);
  return f;
}

}  // namespace

std::unique_ptr<ScreenCapture> openScreen() {
  for (int i = 0;; ++i) {
    if (auto s = ScreenCapture::open()) return s;
    // The 21st failure returns without sleeping: 20 pauses of 100 ms make the 2 s. The calling
    // thread is blocked meanwhile.
    if (i == 20) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::optional<SeratoWindow> largestSerato(const std::vector<ScreenCapture::Window>& windows) {
  std::optional<SeratoWindow> best;
  for (const auto& w : windows) {
    if (w.className != "Serato DJ Pro") continue;
    const double area = static_cast<double>(w.frame.width) * w.frame.height;
    if (best && area <= best->frame.width * best->frame.height) continue;
    best = SeratoWindow{w.id, Rect{double(w.frame.x), double(w.frame.y), double(w.frame.width),
                                   double(w.frame.height)}};
  }
  return best;
}

Capture::Capture(WatchState& state, Watcher& watcher)
    : st_(state), watcher_(watcher), layoutQ_(Queue::serial("layout")),
      grabQ_(Queue::serial("capture")) {}

Capture::~Capture() {
  // Waits for queued passes and ends the timer, since both use `this`. Destroying the object on
  // the layout queue would make it wait for itself.
  layoutQ_->sync([this] { stopStream(); });
}

// True says only that the display was reached; pass() may still have found no window or header.
// `failed` is called after the wait, outside the layout queue.
bool Capture::restart() {
  bool ok = true;
  layoutQ_->sync([&] {
    if (!screen_) screen_ = openScreen();
    if (!screen_) {
      ok = false;
      return;
    }
    pass();
  });
  if (!ok && failed) failed("нет соединения с дисплеем");
  return ok;
}

void Capture::restartAsync(std::function<void()> then) {
  layoutQ_->async([this, then] {
    bool ok = true;
    if (!screen_) screen_ = openScreen();
    if (screen_) {
      pass();
    } else {
      ok = false;
    }
    Queue::main().async([this, ok, then] {
      if (!ok && failed) failed("нет соединения с дисплеем");
      if (then) then();
    });
  });
}

void Capture::pass() {
  auto win = largestSerato(screen_->windows());
  if (!win) {
    if (running_) {
      stopStream();
      // The zero frame also makes Clicks ignore requests while there is no window.
      st_.setFrame({});
      watcher_.windowClosed();
    }
    return;
  }
  const double now = watchSeconds();
  // The header search is costly, so it is skipped while the window is unmoved, the stream runs,
  // the watcher has not lost the list and the last successful search is at most 3 s old.
  if (win->frame == st_.frame() && running_ && !watcher_.lost.load() && now - layoutAt_ <= 3)
    return;
  // Cleared before the search, so a loss raised while it runs is kept for the next pass.
  watcher_.lost.store(false);
  const double t0 = hrMs();
  auto top = listTop(*win);
  if (!top) {
    st_.log("заголовок списка не найден");
    return;
  }
  if (st_.debug.load()) {
    char line[64];
    std::snprintf(line, sizeof line, "поиск заголовка: %.0f мс", hrMs() - t0);
    st_.log(line);
  }
  layoutAt_ = watchSeconds();
  // The new top is compared with the one the stream was built on, so small drifts do not add up:
  // from 200, a top of 202 keeps the stream and a later 203 rebuilds it.
  if (win->frame == st_.frame() && running_ && std::fabs(*top - st_.listTopY()) <= 2) return;
  stopStream();
  st_.setFrame(win->frame);
  st_.setListTopY(*top);
  startStream(*win, *top);
}

std::optional<double> Capture::listTop(const SeratoWindow& w) {
  if (!headers_) {
    headers_ = std::make_unique<HeaderSearch>([this](const ScreenCapture::Image& shot) {
      // Opened on first use; after a failure the next call tries again.
      if (!ocr_) ocr_ = TextRecognizer::open("eng");
      if (!ocr_) return std::vector<TextRecognizer::Line>{};
      std::vector<uint8_t> gray(static_cast<size_t>(shot.width) * shot.height);
      for (size_t i = 0; i < gray.size(); ++i)
        gray[i] = static_cast<uint8_t>(luma(&shot.pixels[i * 4]));
      return ocr_->recognize(gray.data(), shot.width, shot.height, static_cast<size_t>(shot.width));
    });
  }
  auto found = headers_->find(w.frame.width, w.frame.height,
                              [&](ScreenCapture::Rect area, ScreenCapture::Image& img) {
                                return screen_->capture(w.id, area, img);
                              });
  if (!found) return std::nullopt;
  st_.setNumberCol(found->numberCol);
  st_.setTitleEnd(found->titleEnd);
  return found->top;
}

void Capture::startStream(const SeratoWindow& w, double top) {
  const int width = static_cast<int>(w.frame.width);
  // A window 900 high with its list at 200 gives 900 - 200 - 24 = 676 rows; a very low one still
  // gets 60.
  const int height = static_cast<int>(std::max(w.frame.height - top - 24, 60.0));
  // Frames are analysed afresh on the new geometry; the reset runs before the first of them.
  watcher_.reset();
  grabQ_->sync([&] {
    if (!grabber_) grabber_ = openScreen();
    streamWin_ = w;
    source_ = {0, static_cast<int>(top), width, height};
    // Forgotten so that the new stream's first picture is delivered even if it equals the old
    // stream's last.
    lastDelivered_.reset();
    timer_ = TimerSource::make(*grabQ_, [this] { grab(); });
    timer_->schedule(std::chrono::nanoseconds(0), std::chrono::nanoseconds(1000000000 / 15));
    timer_->resume();
  });
  running_ = true;
}

void Capture::stopStream() {
  if (!running_) return;
  // When this wait returns, no grab is under way and the cancelled timer is gone, so startStream()
  // can replace the window and area.
  grabQ_->sync([&] {
    if (timer_) timer_->cancel();
    timer_.reset();
  });
  running_ = false;
}

void Capture::grabNow(std::function<void(FramePtr)> got) {
  grabQ_->async([this, got = std::move(got)] {
    // timer_ stands for a live stream: after a stop, streamWin_ and source_ still describe the old
    // one. The picture has its own buffer and leaves shot_ and lastDelivered_ alone.
    auto img = grabber_ && timer_ ? grabber_->capture(streamWin_.id, source_) : std::nullopt;
    got(img ? frameOf(std::move(img->pixels), img->width, img->height) : nullptr);
  });
}

void Capture::grab() {
  // With five frames waiting or in analysis the tick is dropped before the capture is paid for; a
  // later tick picks up the change.
  if (!grabber_ || inFlight_.load() >= 5) return;
  if (!grabber_->capture(streamWin_.id, source_, shot_)) return;
  // An unchanged picture is idle: the analysis would find nothing new in it. The capture buffer
  // is kept for the next grab, so an idle grab allocates nothing.
  if (lastDelivered_ && shot_.width == lastDelivered_->w && shot_.height == lastDelivered_->h &&
      shot_.pixels == lastDelivered_->bytes)
    return;
  // The pixels are moved, not copied; the watcher and the next comparison share this one frame.
  FramePtr f = frameOf(std::move(shot_.pixels), shot_.width, shot_.height);
  lastDelivered_ = f;
  inFlight_.fetch_add(1);
  st_.framesQ->async([this, f] {
    watcher_.handle(f);
    inFlight_.fetch_sub(1);
  });
}

}  // namespace marovek

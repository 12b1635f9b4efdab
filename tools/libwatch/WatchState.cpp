/*
 * Turns report objects into JSON text for the installed `out`, or for standard output in replay,
 * and keeps the frame rectangle and number column behind one lock. The getters return copies, so
 * callers hold no lock while they use the values.
 */
#include "tools/libwatch/WatchState.h"

#include <cstdio>

namespace marovek {

void WatchState::send(const JS::Object& object) const {
  std::string text = JS(object).text();
  if (replay.load()) {
    // Replay shows only the highlight moves and the crate rows, one per line.
    bool shown = false;
    for (const auto& [k, v] : object) shown = shown || k == "cy" || k == "rc";
    if (shown) {
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fputc('\n', stdout);
      // Flushed per line, so a program reading the output through a pipe gets each report at once.
      std::fflush(stdout);
    }
    return;
  }
  // With no `out` installed the report is dropped.
  if (out) out(text);
}

void WatchState::log(std::string_view text) const {
  if (logSink) {
    logSink(text);
    return;
  }
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

Rect WatchState::frame() const {
  std::lock_guard<std::mutex> hold(lock_);
  return frame_;
}

void WatchState::setFrame(Rect r) {
  std::lock_guard<std::mutex> hold(lock_);
  frame_ = r;
}

std::pair<double, double> WatchState::numberCol() const {
  std::lock_guard<std::mutex> hold(lock_);
  return numberCol_;
}

void WatchState::setNumberCol(std::pair<double, double> v) {
  std::lock_guard<std::mutex> hold(lock_);
  numberCol_ = v;
}

}  // namespace marovek

// The row reports of the watcher: when the highlighted crate row and track number are read,
// on which queue, and which readings are sent.
#include <chrono>
#include <cmath>
#include <cstdio>

#include "platform/Queue.h"
#include "tools/libwatch/Watcher.h"

namespace marovek {

namespace {

// Rounds to the nearest nanosecond instead of cutting off: 0.2 gives 200,000,000.
std::chrono::nanoseconds seconds(double s) {
  return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(s * 1e9)));
}

}  // namespace

// Each highlight step queues its own read, and crateRead() drops an unforced one once a newer step
// exists, so a quick scroll is read when it pauses. A scroll without a pause would then read
// nothing, so a due step more than 0.6 s into the burst is forced and starts a new burst: with
// steps at 0, 0.3 and 0.7 s, the third is read at once.
void Watcher::scheduleCrateRead(bool due, int64_t gen, const Crop& crop, int s) {
  const double now = watchSeconds();
  if (cBurst_.load() < 0) cBurst_.store(now);
  bool forced = false;
  double delay = 0;
  if (due) {
    if (now - cBurst_.load() > 0.6) {
      cBurst_.store(now);
      forced = true;
    } else {
      delay = 0.2;
    }
  } else {
    double last;
    {
      std::lock_guard<std::mutex> hold(ol_);
      last = lastOCR_;
    }
    // Spaces the reads about a second apart but leaves at least 0.2 s for a newer step: a read 0.5
    // s ago gives a delay of 0.5 s, one 0.9 s ago gives 0.2 s.
    delay = std::max(1.0 - (now - last), 0.2);
  }
  auto work = [this, forced, gen, epoch = epoch_.load(), crop, s] {
    crateRead(forced, gen, epoch, crop, s);
  };
  if (delay <= 0)
    st_.ocrQ->async(work);
  else
    st_.ocrQ->asyncAfter(seconds(delay), work);
}

// Lets a pending rows question go first. True means `again` is queued and the caller must return;
// the retry runs the caller's checks from the top, so a read outdated by the wait drops out.
bool Watcher::behindRows(std::function<void()> again) {
  if (rowsDue_.load() <= 0) return false;
  // The question may still be waiting for its fresh frame: the read looks again shortly.
  st_.ocrQ->asyncAfter(seconds(0.02), std::move(again));
  return true;
}

void Watcher::crateRead(bool forced, int64_t gen, int64_t epoch, const Crop& crop, int s) {
  if (stale(epoch)) return;
  if (behindRows([=, this] { crateRead(forced, gen, epoch, crop, s); })) return;
  if (!forced) {
    if (cGen.load() != gen) return;  // a newer band has its own read
    // The scroll has paused: −1 ends the burst, and the next step starts a new one.
    cBurst_.store(-1);
  }
  LatestC lc;
  {
    std::lock_guard<std::mutex> hold(ol_);
    if (!latestC_) return;
    lc = *latestC_;
    // Cleared before the slow recognition, not after it: a step that loses track meanwhile sets
    // the flag again and stays due for a read.
    unknown_ = false;
    lastOCR_ = watchSeconds();
  }
  std::vector<RowRecord> rows = rowsReader ? rowsReader("c", *lc.frame) : std::vector<RowRecord>{};
  const RowRecord* nearest = nullptr;
  for (const auto& r : rows)
    if (!nearest || std::abs(r.y - lc.y) < std::abs(nearest->y - lc.y)) nearest = &r;
  std::string text;
  // A row counts as the highlighted one only within 13 pixels of the band's centre: for a band at
  // 200, a row at 210 gives the text, while with the nearest at 215 the band's own crop is read.
  if (nearest && std::abs(nearest->y - lc.y) <= 13)
    text = nearest->text;
  else if (vision)
    text = vision(crop);
  sendC(text, s, rows, lc.y, lc.fs, epoch);
}

// The epoch is checked under sl_, which windowClosed() holds while raising it, so no late reading
// follows the closed report. The key includes fs, so equal text from a new step is sent again.
void Watcher::sendC(const std::string& c, int s, const std::vector<RowRecord>& rows, int selY,
                    int fs, int64_t epoch) {
  std::lock_guard<std::mutex> hold(sl_);
  if (stale(epoch)) return;
  std::string key = c + "|" + std::to_string(s) + "|" + std::to_string(selY) + "|" +
                    std::to_string(rows.size()) + "|" + std::to_string(fs);
  if (c.empty() || key == sentC_) return;
  sentC_ = key;
  st_.send({{"c", JS(c)},
            {"t", JS(sentT_)},
            {"s", JS(s)},
            {"rc", rowsJS(rows)},
            {"sy", JS(selY)},
            {"fs", JS(fs)}});
}

void Watcher::sendT(const std::string& text, int64_t epoch) {
  std::lock_guard<std::mutex> hold(sl_);
  if (stale(epoch)) return;
  if (text.empty() || text == sentT_) return;
  sentT_ = text;
  st_.send({{"t", JS(text)}});
}

void Watcher::trackRead(const Crop& crop, Band band, const Frame& f) {
  const double t0 = watchSeconds();
  const int64_t gen = tGen.load(), epoch = epoch_.load();
  if (auto text = digits.read(crop)) {
    fast.fetch_add(1);
    sendT(*text, epoch);
    if (st_.debug.load()) {
      char line[256];
      std::snprintf(line, sizeof line, "образцы: %s за %.2f мс", text->c_str(),
                    (watchSeconds() - t0) * 1000);
      st_.log(line);
    }
    // The fast answer is already out; the recogniser checks it 0.4 s later, unless the selection
    // has moved by then.
    st_.ocrQ->asyncAfter(
        seconds(0.4), [this, gen, epoch, crop, t = *text] { templateCheck(gen, epoch, crop, t); });
    return;
  }
  const int w = f.w;
  const int x0 = std::clamp(static_cast<int>(st_.numberCol().first * (w - 1)), 0, w - 1);
  const int x1 =
      std::clamp(std::max(static_cast<int>(st_.titleEnd() * (w - 1)), x0 + 1), x0 + 1, w);
  std::optional<Crop> wide = Crop::cut(f, x0, x1, band.y0, band.y1);
  st_.ocrQ->async([this, gen, epoch, crop, wide, t0] { slowRead(gen, epoch, crop, wide, t0); });
}

// `text` receives the raw reading even when it is no number; slowRead() falls back on it when
// there is no wide crop.
std::optional<std::string> Watcher::cellNumber(const Crop& crop, std::string* text) {
  // Digits only first: the general recogniser can take a 3 for a Cyrillic "З".
  if (std::string d = numberReader ? numberReader(crop) : ""; !d.empty()) {
    if (text) *text = d;
    return d;
  }
  std::string r = vision ? vision(crop) : "";
  if (text) *text = r;
  return Reading::number(r);
}

void Watcher::templateCheck(int64_t gen, int64_t epoch, const Crop& crop, const std::string& text) {
  if (tGen.load() != gen || stale(epoch)) return;
  if (behindRows([=, this] { templateCheck(gen, epoch, crop, text); })) return;
  auto v = cellNumber(crop);
  // A cell the recogniser cannot read is no contradiction; only a different number discards the
  // shapes and corrects the report.
  if (!v || *v == text) return;
  fixes.fetch_add(1);
  st_.log("сверка: образцы прочли " + text + ", Vision — " + *v + "; образцы забыты");
  digits.forget();
  sendT(*v, epoch);
}

void Watcher::slowRead(int64_t gen, int64_t epoch, const Crop& crop,
                       const std::optional<Crop>& wide, double t0) {
  if (tGen.load() != gen || stale(epoch)) return;
  if (behindRows([=, this] { slowRead(gen, epoch, crop, wide, t0); })) return;
  slow.fetch_add(1);
  std::string r;
  std::string text;
  if (auto v = cellNumber(crop, &r)) {
    digits.learn(crop, *v);
    text = *v;
  } else if (wide) {
    text = vision ? vision(*wide) : "";
  } else {
    text = r;
  }
  if (st_.debug.load()) {
    char line[512];
    std::snprintf(line, sizeof line, "Vision: %s за %.0f мс", text.c_str(),
                  (watchSeconds() - t0) * 1000);
    st_.log(line);
  }
  sendT(text, epoch);
}

void Watcher::rows(const std::string& area, FramePtr frame) {
  st_.send({{"rows", rowsJS(rowsData(area, std::move(frame)))}, {"area", JS(area)}});
  // Counted down after the reply is sent, so the reads held by behindRows() stay behind it.
  if (rowsDue_.load() > 0) rowsDue_.fetch_sub(1);
}

std::vector<RowRecord> Watcher::rowsData(const std::string& area, FramePtr frame) {
  if (!frame) frame = latest();
  if (!frame || !frame->readable() || !rowsReader) return {};
  return rowsReader(area, *frame);
}

}  // namespace marovek

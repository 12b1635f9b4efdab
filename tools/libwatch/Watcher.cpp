/*
 * Finds the highlighted crate and track rows in each captured frame and turns their changes into
 * reports and reads. handle() stores the frame, finds the bands with runs() and reports the focus;
 * a band whose place or pixels changed goes on to crateStep() or trackRead(). crateStep() compares
 * the list with its previous picture to tell how many rows the selection moved, reports that at
 * once and schedules the slower read of the name. The previous keys, profile and focus have no
 * lock and belong to the frames queue, so reset() and refocus() touch them there.
 */
#include "tools/libwatch/Watcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "platform/Clock.h"
#include "platform/Queue.h"
#include "platform/image/Png.h"

namespace marovek {

namespace {

// Halves away from zero.
int roundAway(double v) { return static_cast<int>(std::round(v)); }

std::string bandText(Watcher::Band b) {
  char text[48];
  std::snprintf(text, sizeof text, "(%d, %d)", b.y0, b.y1);
  return text;
}

// A tried scroll shift in pixels and the share of compared rows that differ at it; lower is
// better.
struct Candidate {
  int d = 0;
  double ratio = 0;
};

}  // namespace

double watchSeconds() { return hrMs() / 1000.0; }

// The shapes in `digits` serve both the fast track read and the number column. The lambdas capture
// `this`, so the watcher must stay at one address; the column bounds are fetched at each call, so
// a later change of them takes effect.
Watcher::Watcher(WatchState& state) : st_(state) {
  reading_.templates = &digits;
  vision = [this](const Crop& c) { return reading_.vision(c); };
  numberReader = [this](const Crop& c) { return reading_.digits(c); };
  rowsReader = [this](const std::string& area, const Frame& f) {
    return reading_.rowsData(area, f, st_.numberCol(), st_.titleEnd());
  };
}

Watcher::~Watcher() = default;

// Returns the highlight-like bands from top to bottom, judged by 24 samples a row between the
// fractions xa and xb of the width. A row qualifies by its ground brightness, and consecutive rows
// of nearly one colour form a run.
std::vector<Watcher::Run> Watcher::runs(const Frame& f, double xa, double xb) {
  std::vector<Run> out;
  if (!f.readable()) return out;
  const int w = f.w, h = f.h;
  std::array<int, 24> xs{};
  for (int i = 0; i < 24; ++i) {
    xs[i] = std::clamp(static_cast<int>((i * (xb - xa) / 23 + xa) * (w - 1)), 0, w - 1);
  }
  auto close = [&](int start, int end, const uint8_t ref[3]) {
    if (end - start + 1 < 10) return;
    Run r{start, end, ref[0] - ref[2] > 30};
    // Joins pieces of one band split by a thin line: a run ending at 120 takes in one of its kind
    // starting at 125, but not at 126.
    if (!out.empty() && out.back().blue == r.blue && r.y0 - out.back().y1 <= 5) {
      out.back().y1 = r.y1;
    } else {
      out.push_back(r);
    }
  };
  int start = -1;
  uint8_t ref[3] = {0, 0, 0};
  std::array<int, 24> l{}, sorted{};
  for (int y = 0; y < h; ++y) {
    for (int i = 0; i < 24; ++i) l[i] = luma(f.at(xs[i], y));
    // The 7th darkest of the samples (in a stable sort by brightness): text and icons cannot
    // make a row look like a band.
    sorted = l;
    std::nth_element(sorted.begin(), sorted.begin() + 6, sorted.end());
    const int L = sorted[6];
    const bool band = L >= 45 && L <= 110;
    if (!band) {
      if (start >= 0) close(start, y - 1, ref);
      start = -1;
      continue;
    }
    // Its column: of the samples as bright as L, the one a stable sort puts at place 6.
    int below = 0;
    // With 4 samples darker than L, the equal ones take places 4, 5 and 6, so the third of them
    // gives the column. The colour is thus taken from the row's ground, not from a letter.
    for (int v : l) below += v < L;
    int col = 0;
    for (int i = 0, k = below; i < 24; ++i) {
      if (l[i] != L) continue;
      if (k++ == 6) {
        col = xs[i];
        break;
      }
    }
    const uint8_t* p = f.at(col, y);
    // Compared with the run's first row, not the previous one, so a slow colour drift cannot
    // stretch a run without end.
    if (start >= 0 && std::abs(p[0] - ref[0]) <= 12 && std::abs(p[1] - ref[1]) <= 12 &&
        std::abs(p[2] - ref[2]) <= 12)
      continue;
    if (start >= 0) close(start, y - 1, ref);
    start = y;
    std::copy(p, p + 3, ref);
  }
  if (start >= 0) close(start, h - 1, ref);
  return out;
}

FramePtr Watcher::latest() const {
  std::lock_guard<std::mutex> hold(latestLock_);
  return latest_;
}

Watcher::Bands Watcher::bandsNow() const {
  std::lock_guard<std::mutex> hold(bandsLock_);
  return bandsNow_;
}

void Watcher::handle(const FramePtr& frame) {
  {
    std::lock_guard<std::mutex> hold(latestLock_);
    latest_ = frame;
  }
  if (!frame || !frame->readable()) return;
  const Frame& f = *frame;
  const int w = f.w;
  const auto tr = runs(f, 0.32, 0.90), cr = runs(f, 0.01, 0.14);

  Band track, crate;
  auto tb = std::find_if(tr.begin(), tr.end(), [](const Run& r) { return r.blue; });
  if (tb != tr.end()) {
    track = {tb->y0, tb->y1};
  } else if (!tr.empty()) {
    // With no blue run the shortest one is taken, the upper one in a tie.
    auto shortest = std::min_element(
        tr.begin(), tr.end(), [](const Run& a, const Run& b) { return a.y1 - a.y0 < b.y1 - b.y0; });
    track = {shortest->y0, shortest->y1};
  }
  auto cb = std::find_if(cr.begin(), cr.end(), [](const Run& r) { return r.blue; });
  if (cb != cr.end()) {
    crate = {cb->y0, cb->y1};
  } else if (cr.size() == 1) {
    // Several runs with no blue one among them leave the crate undecided, and no crate step
    // follows.
    crate = {cr[0].y0, cr[0].y1};
  }
  {
    std::lock_guard<std::mutex> hold(bandsLock_);
    bandsNow_ = {crate, track, w};
  }

  std::string focus = tb != tr.end() ? "t" : cb != cr.end() ? "c" : "";
  if (focus != lastFocus_) {
    lastFocus_ = focus;
    st_.send({{"f", JS(focus)}});
  }

  if (st_.debug.load() && !dumped_) {
    dumped_ = true;
    writeDebug(f, crate, track);
  }

  if (track.none() && !lost.load() && !st_.replay.load()) {
    // Set before the call, so later frames without a track band do not ask for another restart
    // while the flag stays up.
    lost.store(true);
    if (restart) restart();
  }

  auto cutCols = [&](double a, double b, Band band) -> std::optional<Crop> {
    if (band.none()) return std::nullopt;
    int x0 = std::clamp(static_cast<int>(a * (w - 1)), 0, w - 1);
    int x1 = std::clamp(std::max(static_cast<int>(b * (w - 1)), x0 + 1), x0 + 1, w);
    return Crop::cut(f, x0, x1, band.y0, band.y1);
  };
  const auto nc = st_.numberCol();
  std::optional<Crop> crateCrop = cutCols(0.015, 0.2, crate);
  std::optional<Crop> trackCrop = cutCols(nc.first, nc.second, track);

  int s = -1;
  if (!crate.none()) s = iconClass(f, static_cast<int>((w - 1) * 0.07), crate.y0, crate.y1, 40);

  // The hash matters when the list scrolls under a highlight that stays in place: the band is the
  // same, but its pixels are not.
  auto key = [](Band b, const std::optional<Crop>& c) {
    return std::vector<int64_t>{b.y0, b.y1, c ? static_cast<int64_t>(c->hash()) : 0};
  };
  const auto cKey = key(crate, crateCrop), tKey = key(track, trackCrop);
  const bool db = st_.dbMode.load();
  // The key is stored only when a step is taken, so a row that changed during dbMode still counts
  // as new afterwards.
  if (cKey != lastC_ && crateCrop && !db) {
    lastC_ = cKey;
    crateStep(frame, crate, *crateCrop, s);
  }
  if (tKey != lastT_ && trackCrop && !db) {
    lastT_ = tKey;
    // Raised before trackRead() loads it: the new read carries the new number, and older queued
    // reads and checks drop out.
    tGen.fetch_add(1);
    trackRead(*trackCrop, track, f);
  }
}

void Watcher::crateStep(const FramePtr& frame, Band band, const Crop& crop, int s) {
  const Frame& f = *frame;
  const int w = f.w, h = f.h;
  const int y0 = band.y0, y1 = band.y1, c = band.centre();
  // The band's height stands for the row height; the floor of 8 keeps the divisions below sensible
  // for a thin band.
  const int p = std::max(y1 - y0 + 1, 8);
  const int64_t gen = cGen.fetch_add(1) + 1;

  // Row profile: 24 samples a row across the crate names, brightness above the row's ground.
  std::vector<int> prof(static_cast<size_t>(h) * 24);
  {
    const int x0 = static_cast<int>(0.02 * w), x1 = static_cast<int>(0.19 * w);
    std::array<int, 24> xs{}, l{}, sorted{};
    for (int i = 0; i < 24; ++i) xs[i] = std::clamp(x0 + ((x1 - x0) * i) / 24, 0, w - 1);
    for (int y = 0; y < h; ++y) {
      for (int i = 0; i < 24; ++i) l[i] = luma(f.at(xs[i], y));
      sorted = l;
      std::nth_element(sorted.begin(), sorted.begin() + 6, sorted.end());
      // Scaled by the room up to white, so text compares alike on plain and highlighted ground:
      // 155 on ground 55 gives 100, and so does 180 on ground 105.
      const int bg = sorted[6], range = std::max(255 - bg, 40);
      for (int i = 0; i < 24; ++i)
        prof[static_cast<size_t>(y) * 24 + i] = l[i] < bg ? 0 : ((l[i] - bg) * 200) / range;
    }
  }

  // Scroll match: how far the list content moved since the last change.
  bool confident = false;
  int t = 0;
  if (prevProf_.size() == prof.size()) {
    const Band old = prevBand_;
    // Share of differing rows if old row j now stands at j - d, so a positive d means the content
    // moved up. Rows around the old and new highlight are skipped, since the highlight itself
    // changes them.
    auto quality = [&](int d) -> std::optional<double> {
      int counted = 0, bad = 0;
      for (int j = std::max(d, 0); j < std::min(h + d, h); j += 2) {
        if (j >= old.y0 - 2 && j <= old.y1 + 2) continue;
        if (j - d >= y0 - 2 && j - d <= y1 + 2) continue;
        const int* a = &prevProf_[static_cast<size_t>(j) * 24];
        const int* b = &prof[static_cast<size_t>(j - d) * 24];
        int ink = 0, sad = 0;
        for (int i = 0; i < 24; ++i) {
          ink = std::max(ink, b[i]);
          sad += std::abs(a[i] - b[i]);
        }
        // Blank rows would match at nearly any shift and hide a wrong one.
        if (ink < 41) continue;
        ++counted;
        if (sad >= 96) ++bad;
      }
      // Too little text overlaps at this shift to judge it.
      if (counted < p) return std::nullopt;
      return static_cast<double>(bad) / counted;
    };
    std::vector<Candidate> cands;
    const int lo = -(7 * p) / 2, hi = (7 * p) / 2;
    for (int d = lo; d <= hi; d += 3)
      if (auto q = quality(d)) cands.push_back({d, *q});
    // The coarse pass steps by 3 and can miss the true shift: for p = 22 it starts at −77 and
    // tries −2 and 1 but not 0. The three best are therefore refined by one and two pixels each
    // way; the copy keeps their order while cands grows.
    std::vector<Candidate> byRatio = cands;
    std::stable_sort(byRatio.begin(), byRatio.end(),
                     [](const Candidate& a, const Candidate& b) { return a.ratio < b.ratio; });
    for (size_t k = 0; k < std::min<size_t>(3, byRatio.size()); ++k) {
      for (int d : {byRatio[k].d - 2, byRatio[k].d - 1, byRatio[k].d + 1, byRatio[k].d + 2}) {
        if (std::any_of(cands.begin(), cands.end(), [d](const Candidate& x) { return x.d == d; }))
          continue;
        if (auto q = quality(d)) cands.push_back({d, *q});
      }
    }
    if (!cands.empty()) {
      const Candidate* best = &cands[0];
      for (const auto& x : cands)
        if (x.ratio < best->ratio) best = &x;
      t = roundAway(static_cast<double>(best->d) / p);
      std::optional<double> second;
      for (const auto& x : cands) {
        // Shifts that round to the same row count are no rivals: for p = 22, both 21 and 23 mean
        // one row.
        if (roundAway(static_cast<double>(x.d) / p) == t) continue;
        if (!second || x.ratio < *second) second = x.ratio;
      }
      // Similar-looking rows can fit at several shifts, so the best must win clearly: 0.1 against
      // 0.4 is accepted, 0.1 against 0.3 is not.
      confident = best->ratio < 0.5 && (!second || *second - best->ratio > 0.25);
    }
  }
  prevProf_ = std::move(prof);
  prevBand_ = band;

  std::optional<int> n;
  // Rows moved = list scroll plus highlight movement. With p = 20, a list that scrolled up by 20
  // under a still highlight gives 1 + 0; a highlight going from 100 to 140 over a still list gives
  // 0 + 2.
  if (confident && prevSelY_) n = t + roundAway(static_cast<double>(c - *prevSelY_) / p);
  prevSelY_ = c;

  int fs = 0;
  bool due = false;
  {
    std::lock_guard<std::mutex> hold(ol_);
    fs = ++fseq_;
    latestC_ = LatestC{frame, fs, c};
    // Stays set until a crate read starts, so one uncertain step keeps the following ones due even
    // if they match well.
    if (!n) unknown_ = true;
    due = unknown_ || watchSeconds() - lastOCR_ >= 1.0;
  }
  // Sent before any recognition; without `n` the distance is unknown. The later crate report
  // carries the `fs` of the step it read.
  st_.send(n ? JS::Object{{"cy", JS(c)}, {"n", JS(*n)}, {"fs", JS(fs)}}
             : JS::Object{{"cy", JS(c)}, {"fs", JS(fs)}});

  if (traceLeft.load() >= 1) {
    traceLeft.fetch_sub(1);
    writeTrace(f, fs, c, p, confident ? std::optional<int>(t) : std::nullopt);
  }
  scheduleCrateRead(due, gen, crop, s);
}

void Watcher::writeTrace(const Frame& f, int fs, int c, int p, std::optional<int> t) {
  if (logsDir.empty()) return;
  const std::string dir = logsDir + "/marovek-trace";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const int tw = std::min(static_cast<int>(0.2 * f.w), f.w);
  if (tw <= 0) return;
  auto png = Png::encodeBgra(f.bytes.data(), tw, f.h, f.stride);
  if (!png) return;
  char name[128];
  // A step gives a name like 0007_t12.345_y210_h22_sh1.png; "shx" marks a scroll match that was
  // not confident.
  std::snprintf(name, sizeof name, "%04d_t%.3f_y%d_h%d_sh%s.png", fs,
                std::fmod(nowMs() / 1000.0, 1000.0), c, p, t ? std::to_string(*t).c_str() : "x");
  (void)Png::writeFile(dir + "/" + name, *png);
}

void Watcher::writeDebug(const Frame& f, Band crate, Band track) {
  if (!logsDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(logsDir, ec);
    if (auto png = Png::encodeBgra(f.bytes.data(), f.w, f.h, f.stride))
      (void)Png::writeFile(logsDir + "/marovek-library.png", *png);
  }
  st_.log("кадр " + std::to_string(f.w) + "×" + std::to_string(f.h) +
          ", полосы: крейт y=" + bandText(crate) + ", трек y=" + bandText(track));
}

void Watcher::reset() {
  {
    std::lock_guard<std::mutex> hold(sl_);
    sentT_.clear();
    sentC_.clear();
  }
  {
    std::lock_guard<std::mutex> hold(ol_);
    latestC_.reset();
    // The next step is due for a read whatever the time since the last one; queued crate reads
    // find no latestC_ and end.
    unknown_ = true;
  }
  // The frame-analysis state belongs to the frames queue: cleared there, between frames.
  auto clear = [this] {
    lastT_.clear();
    lastC_.clear();
    lastFocus_.clear();
    prevProf_.clear();
    prevSelY_.reset();
  };
  // Waits for the clearing, so on return no later frame is compared with the old state.
  if (st_.framesQ && !st_.replay.load())
    st_.framesQ->sync(clear);
  else
    clear();
}

void Watcher::windowClosed() {
  // Frames grabbed before the stream stopped are analysed first: their reports precede the
  // closed one, and the reads they start carry the old epoch.
  if (st_.framesQ && !st_.replay.load()) st_.framesQ->sync([] {});
  {
    std::lock_guard<std::mutex> hold(latestLock_);
    latest_.reset();
  }
  // Raising the epoch and sending the empty report under one lock puts every reading either before
  // that report or out of date.
  std::lock_guard<std::mutex> hold(sl_);
  epoch_.fetch_add(1);
  st_.send({{"c", JS("")}, {"t", JS("")}});
}

void Watcher::refocus() {
  FramePtr f = latest();
  auto again = [this, f] {
    // Makes handle() report a blue band's focus again; the band keys are kept, so an unchanged row
    // is not read twice.
    lastFocus_.clear();
    if (f) handle(f);
  };
  if (st_.framesQ)
    st_.framesQ->async(again);
  else
    again();
}

void Watcher::prepareReading() {
  // Run on the queue that does the reading, since the recognisers are created without a lock.
  if (st_.ocrQ) st_.ocrQ->async([this] { reading_.prepare(); });
}

void Watcher::focusClick(const std::string& area) {
  const Bands b = bandsNow();
  const Band band = area == "c" ? b.crate : b.track;
  // Without a band the click goes near the top, at 20. For width 1000 and a track band of 200 to
  // 221 it lands at (500, 210.5).
  const double y = band.y0 < 0 ? 20 : (band.y0 + band.y1) * 0.5;
  const double x = std::max(b.width, 1) * (area == "c" ? 0.07 : 0.5);
  if (click) Queue::main().async([this, x, y] { click(x, y); });
}

}  // namespace marovek

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/libwatch/Crop.h"
#include "tools/libwatch/Digits.h"
#include "tools/libwatch/Frame.h"
#include "tools/libwatch/Reading.h"
#include "tools/libwatch/WatchState.h"

namespace marovek {

// The frame analyser: finds the highlight bands of the crate panel and the track list in every
// frame, reports the focus and the crate cursor's moves, and hands changed bands to the row
// reads. Frames arrive on the frames queue; reads run on the recognition queue.
class Watcher {
 public:
  // A band of frame rows y0…y1 (inclusive); (−1, −1) is none.
  struct Band {
    int y0 = -1, y1 = -1;
    bool none() const { return y0 < 0; }
    int centre() const { return (y0 + y1) / 2; }
    bool operator==(const Band&) const = default;
  };
  struct Run {
    int y0 = 0, y1 = 0;
    bool blue = false;
    bool operator==(const Run&) const = default;
  };
  struct Bands {
    Band crate, track;
    int width = 0;
  };

  explicit Watcher(WatchState& state);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // The highlight runs between the fractions xa and xb of the frame width, top to bottom.
  static std::vector<Run> runs(const Frame& f, double xa, double xb);

  // Analyses one frame (frames queue; the main thread in replay mode).
  void handle(const FramePtr& frame);
  // Forgets the reports and the change state (the digit templates stay).
  void reset();
  // Re-analyses the latest frame so that a known focus is reported anew.
  void refocus();
  // Reports Serato's window gone, after the frames already grabbed are analysed; every read
  // begun before stays unsent, so nothing of the closed window follows the report.
  void windowClosed();
  // Clicks on the named list's band (frames queue).
  void focusClick(const std::string& area);
  // Has the recognition queue load its recogniser ahead of the first reading.
  void prepareReading();
  // A "rows" question is on its way to the recognition queue: the highlight reads queued there
  // step behind it, since the navigator waits on the answer.
  void rowsAsked() { rowsDue_.fetch_add(1); }
  // Sends the rows of an area of `frame`, else of the latest frame (recognition queue); answers
  // one rowsAsked().
  void rows(const std::string& area, FramePtr frame = nullptr);
  std::vector<RowRecord> rowsData(const std::string& area, FramePtr frame = nullptr);

  // `epoch`: the window's epoch when the read began (−1: the current one); a read of a window
  // closed since is dropped.
  void sendT(const std::string& text, int64_t epoch = -1);
  void sendC(const std::string& c, int s, const std::vector<RowRecord>& rows, int selY, int fs,
             int64_t epoch = -1);

  FramePtr latest() const;
  Bands bandsNow() const;

  // Hooks. click: queued on the main queue by focusClick. restart: asked for once when the
  // track list shows no band. vision, numberReader and rowsReader: the text recognition
  // (recognition queue); numberReader reads a number cell as digits only, "" when it cannot.
  std::function<void(double x, double y)> click;
  std::function<void()> restart;
  std::function<std::string(const Crop&)> vision;
  std::function<std::string(const Crop&)> numberReader;
  std::function<std::vector<RowRecord>(const std::string& area, const Frame&)> rowsReader;
  // Folder of the debug and trace images (~/Library/Logs).
  std::string logsDir;

  Digits digits;
  std::atomic<int> traceLeft{0};
  std::atomic<bool> lost{false};
  std::atomic<int> fast{0}, slow{0}, fixes{0};
  std::atomic<int64_t> tGen{0}, cGen{0};

 private:
  void crateStep(const FramePtr& frame, Band band, const Crop& crop, int s);
  void scheduleCrateRead(bool due, int64_t gen, const Crop& crop, int s);
  void crateRead(bool forced, int64_t gen, int64_t epoch, const Crop& crop, int s);
  void trackRead(const Crop& crop, Band band, const Frame& f);
  void templateCheck(int64_t gen, int64_t epoch, const Crop& crop, const std::string& text);
  // The number of a track's number cell, or nothing; `text` gets what was read either way.
  std::optional<std::string> cellNumber(const Crop& crop, std::string* text = nullptr);
  void slowRead(int64_t gen, int64_t epoch, const Crop& crop, const std::optional<Crop>& wide,
                double t0);
  bool stale(int64_t epoch) const { return epoch >= 0 && epoch != epoch_.load(); }
  // Puts a highlight read back on the recognition queue while a rows question is due; true
  // when it did.
  bool behindRows(std::function<void()> again);
  void writeTrace(const Frame& f, int fs, int c, int p, std::optional<int> t);
  void writeDebug(const Frame& f, Band crate, Band track);

  WatchState& st_;
  Reading reading_;  // recognition queue only

  // Frame-analysis state (frames queue; reset() queues its part there).
  std::string lastFocus_;
  std::vector<int64_t> lastT_, lastC_;
  std::vector<int> prevProf_;
  Band prevBand_{0, 0};
  std::optional<int> prevSelY_;
  bool dumped_ = false;

  std::atomic<double> cBurst_{-1};  // seconds; −1 is none
  std::atomic<int> rowsDue_{0};

  struct LatestC {
    FramePtr frame;
    int fs = 0;
    int y = 0;
  };
  std::mutex ol_;
  int fseq_ = 0;
  std::optional<LatestC> latestC_;
  bool unknown_ = true;
  double lastOCR_ = -1e18;

  std::mutex sl_;
  std::string sentT_, sentC_;
  std::atomic<int64_t> epoch_{0};  // raised under sl_ when the window closes

  mutable std::mutex latestLock_;
  FramePtr latest_;
  mutable std::mutex bandsLock_;
  Bands bandsNow_;
};

// Seconds on the clock in force (monotonic), for the read delays.
double watchSeconds();

}  // namespace marovek

// A media whose answers a test scripts: file data and waveforms by path, each of which can be
// held back until the test releases it, and failing waveforms.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "tools/core/phone/Media.h"
#include "tools/media/MediaError.h"

namespace marovek::test {

class ScriptedMedia : public Media {
 public:
  FileData fileData(const std::string& path) override {
    std::unique_lock<std::mutex> g(mu);
    ++reads[path];
    cv.wait(g, [&] { return !heldTags.count(path); });
    return files.count(path) ? files[path] : FileData{};
  }

  Waveform waveform(const std::string& path) override {
    std::unique_lock<std::mutex> g(mu);
    ++builds[path];
    cv.wait(g, [&] { return !heldWaves.count(path); });
    if (errors.count(path)) throw MediaError(errors[path]);
    Waveform w;
    w.cols = cols.count(path) ? cols[path] : 250;
    w.data.assign(static_cast<size_t>(w.cols) * 4, 1);
    w.lr.assign(static_cast<size_t>(w.cols) * 2, 2);
    w.tr = {{3, 0.5, 0.25}};
    return w;
  }

  void holdTags(const std::string& path) {
    std::lock_guard<std::mutex> g(mu);
    heldTags.insert(path);
  }
  void holdWave(const std::string& path) {
    std::lock_guard<std::mutex> g(mu);
    heldWaves.insert(path);
  }
  void release() {
    std::lock_guard<std::mutex> g(mu);
    heldTags.clear();
    heldWaves.clear();
    cv.notify_all();
  }
  int readsOf(const std::string& path) {
    std::lock_guard<std::mutex> g(mu);
    return reads[path];
  }
  int buildsOf(const std::string& path) {
    std::lock_guard<std::mutex> g(mu);
    return builds[path];
  }

  // Set these before the load that uses them.
  std::map<std::string, FileData> files;
  std::map<std::string, std::string> errors;
  std::map<std::string, int> cols;

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> heldTags, heldWaves;
  std::map<std::string, int> reads, builds;
};

}  // namespace marovek::test

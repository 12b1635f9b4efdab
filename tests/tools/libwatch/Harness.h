// A watcher with its queues and a recording channel, for the unit tests.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Queue.h"
#include "shared/JS.h"
#include "tools/libwatch/Watcher.h"

namespace marovek::test {

struct Harness {
  WatchState st;
  std::unique_ptr<Watcher> w;
  std::mutex m;
  std::vector<std::string> sent, logs;
  std::atomic<int> restarts{0};

  Harness() {
    st.ocrQ = Queue::serial("ocr");
    st.framesQ = Queue::serial("frames");
    st.out = [this](const std::string& j) {
      std::lock_guard<std::mutex> hold(m);
      sent.push_back(j);
    };
    st.logSink = [this](std::string_view t) {
      std::lock_guard<std::mutex> hold(m);
      logs.emplace_back(t);
    };
    w = std::make_unique<Watcher>(st);
    w->vision = [](const Crop&) { return std::string(); };
    w->numberReader = [](const Crop&) { return std::string(); };
    w->rowsReader = [](const std::string&, const Frame&) { return std::vector<RowRecord>{}; };
    w->restart = [this] { ++restarts; };
  }
  // The queues end first (their pending reads dropped), so no read outlives the watcher.
  ~Harness() {
    st.framesQ.reset();
    st.ocrQ.reset();
  }
  // Waits for both queues to run what they hold, then hands out what was sent since last time.
  std::vector<std::string> take() {
    st.framesQ->sync([] {});
    st.ocrQ->sync([] {});
    std::lock_guard<std::mutex> hold(m);
    auto out = std::move(sent);
    sent.clear();
    return out;
  }
  // Only the reports whose first key is `key` ({"t"} but not {"c", "t", …}).
  std::vector<std::string> take(const std::string& key) {
    std::vector<std::string> out;
    for (auto& s : take())
      if (auto v = JS::parse(s); v && v->object() && !v->object()->empty() &&
                                 v->object()->front().first == key)
        out.push_back(s);
    return out;
  }
};

}  // namespace marovek::test

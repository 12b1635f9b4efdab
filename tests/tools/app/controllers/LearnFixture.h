// A fake core that records a controller's messages as the core does while learning: events
// numbered from 1, a poll gets those after "since".
#pragma once

#include <mutex>
#include <vector>

#include "shared/JS.h"
#include "tests/tools/app/controllers/UiTest.h"
#include "tools/app/ControllerStore.h"

namespace marovek::app::test {

inline const std::string TABLE =
    R"([{"id":"play:0","group":"DECK 1 — transport","label":"PLAY","kind":"tap"},)"
    R"({"id":"fxDepth:0:0","group":"FX1","label":"Effect 1 depth","kind":"knob"},)"
    R"({"id":"keys","group":"General","label":"Keys — Zozuv Ozaz","kind":"keys"},)"
    R"x({"id":"grid:0","group":"Pads like the screen","label":"Pad 1 (1 = bottom left)","kind":"grid"}])x";

class LearnTest : public UiTest {
 protected:
  LearnTest() {
    // The core keeps every change unless a test says otherwise.
    for (const char* path : {"/controllers/map", "/controllers/role", "/controllers/learn"})
      api.accept(path);
    api.route("/controllers/events", [this](const FakeCoreApi::Request& r) {
      int64_t since = std::stoll(r.target.substr(r.target.find("since=") + 6));
      std::lock_guard l(mu_);
      JS::Array events;
      for (size_t i = 0; i < recorded_.size(); ++i)
        if (static_cast<int64_t>(i + 1) > since)
          events.push_back(JS::Object{{"i", JS(i + 1)}, {"m", JS::ints(recorded_[i])}});
      return FakeCoreApi::Answer{200, JS(JS::Object{{"learning", "Dev"}, {"events", JS(events)}}).text()};
    });
  }
  // The store as a load of this reply leaves it.
  void load(const std::string& maps = "{}", const std::string& channels = "[12,13,14,15]") {
    api.route("/controllers", 200,
              R"({"inputs":["Dev"],"maps":)" + maps + R"(,"roles":{},"pads":[],"functions":)" +
                  TABLE + R"(,"learning":null,"primary":[],"seratoChannels":)" + channels + "}");
    bool done = false;
    store.load([&] { done = true; });
    ASSERT_TRUE(until([&] { return done; }));
  }
  // Messages the controller sends from now on.
  void touch(std::vector<std::vector<int64_t>> messages) {
    std::lock_guard l(mu_);
    for (auto& m : messages) recorded_.push_back(std::move(m));
  }
  // The bodies of the map requests so far.
  std::vector<std::string> maps() const {
    std::vector<std::string> out;
    for (const auto& r : api.requests("/controllers/map")) out.push_back(r.body);
    return out;
  }
  std::vector<std::string> targets(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : api.requests(path)) out.push_back(r.target);
    return out;
  }

  ControllerStore store{HttpClient(api.port)};

 private:
  std::mutex mu_;
  std::vector<std::vector<int64_t>> recorded_;
};

}  // namespace marovek::app::test

// The app's window onto the core's EQ watcher: the MIDI sources with their EQ profile, the
// knob being learned and the live EQ positions per deck, read from GET /eq; learn and forget
// requests are sent without waiting, and their caller hears whether the core took them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/app/CoreStore.h"
#include "tools/app/HttpClient.h"

namespace marovek::app {

class EqStore : public CoreStore {
 public:
  struct Source {
    std::string name;
    std::optional<std::string> profile;
    bool operator==(const Source&) const = default;
  };
  struct Learning {
    std::string source;
    int64_t deck = 0;
    int64_t band = 0;
    bool operator==(const Learning&) const = default;
  };
  struct Info {
    std::vector<Source> sources;
    std::vector<std::string> learned;
    std::optional<Learning> learning;
    std::vector<std::optional<std::vector<double>>> eq;
    // Why the core could not keep the last knob it learned (or the last forget), as a save's
    // answer says it; none when it kept it.
    std::optional<std::string> failure;

    static std::optional<Info> decode(std::string_view body);
  };

  explicit EqStore(HttpClient client = HttpClient());

  const std::vector<Source>& sources() const { return sources_; }
  const std::optional<Learning>& learning() const { return learning_; }
  const std::vector<std::optional<std::vector<double>>>& eq() const { return eq_; }
  // The core's word on the last knob learned: none while nothing went wrong. The core keeps it
  // until a new knob is started, which clears it here too.
  const std::optional<std::string>& failure() const { return failure_; }

  // GET /eq and publish it; `done` runs after, also on failure.
  void load(std::function<void()> done = {});
  void learn(const std::optional<std::string>& name, int64_t deck, int64_t band, Saved done = {});
  void forget(std::string_view name, Saved done = {});

 private:
  std::vector<Source> sources_;
  std::optional<Learning> learning_;
  std::vector<std::optional<std::vector<double>>> eq_;
  std::optional<std::string> failure_;
};

}  // namespace marovek::app

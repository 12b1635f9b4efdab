#pragma once
// The navigator's jobs on a virtual clock: every knob and step batch is recorded (and, when a
// simulator model is attached, played into it as the Bridge would), and a task's result is
// taken by a job that awaits it.
#include <optional>
#include <string>
#include <vector>

#include "tests/peers/serato_sim/ModelBridge.h"
#include "tests/tools/core/nav/NavTestUtil.h"

namespace marovek::test {

inline Job awaitBool(Task<bool> t, std::optional<bool>* out) { *out = co_await t; }

class JobsFixture : public NavFixture {
 public:
  struct Batch {
    double at;  // monotonic ms
    JS obj;
    std::string midi() const { return (*obj["midi"]).text(); }
    int gap() const { return static_cast<int>(jsNumOpt(obj["gap"]).value_or(-1)); }
    size_t size() const { return obj["midi"]->array()->size(); }
  };
  void start() {
    make();
    lib->toBridge = [this](const JS& b) {
      batches.push_back({Lib::monoMs(), b});
      if (model) sim::play(*model, b);
      if (onBatch) onBatch(batches.back());
    };
  }
  void run(double ms) { clock.advance(std::chrono::nanoseconds(static_cast<int64_t>(ms * 1e6))); }
  std::optional<bool> jumpTo(const std::string& label, Lib::Pos target, Lib::Pos cur,
                             std::optional<std::string> expect = std::nullopt, double ms = 20000) {
    std::optional<bool> got;
    awaitBool(lib->jumpTo(label, std::move(target), std::move(cur), std::move(expect)), &got);
    for (double t = 0; !got && t < ms; t += 5) run(5);
    return got;
  }
  // The phone messages' texts since the last call.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& m : msgs) out.push_back(m.text());
    msgs.clear();
    return out;
  }

  std::vector<Batch> batches;
  std::function<void(const Batch&)> onBatch;
  sim::SeratoModel* model = nullptr;
};

}  // namespace marovek::test

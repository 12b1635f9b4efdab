// OSC encoding and decoding against liblo on the same messages, in the same run. Each
// benchmark times ours and reports "ratio": our time / liblo's time for the same work
// (goal: at most 1).
#include <benchmark/benchmark.h>
#include <lo/lo.h>

#include <functional>
#include <string>
#include <vector>

#include "bench/Ratio.h"
#include "tools/core/serato/OSC.h"

using marovek::OSC;
using marovek::OSCArg;
using marovek::OSCBlob;
using marovek::OSCMessage;

namespace {

// The shapes Serato sends most: a playhead, a song field, a control value, an authorisation.
std::vector<OSCMessage> samples() {
  // Between them these messages use int32, float, string and blob arguments, the four kinds
  // toLiblo converts. A new kind here needs a branch there, or the two sides would encode
  // different messages.
  return {
      OSCMessage("/Status/Deck/Playhead", {int32_t{1}, 123.456f, 1.0f}),
      OSCMessage("/Status/Deck/Song/Title",
                 {int32_t{2}, std::string("A fairly long track title (Extended Mix)")}),
      OSCMessage("/Status/ACI/effect_bank_channel_assign",
                 {int32_t{4}, int32_t{1}, int32_t{3}, 1.0f}),
      OSCMessage(
          "/StreamMgmt/Authorize/Response",
          {std::string("tarnwick-helper"), std::string("0f8fad5b-d9cb-469f-a165-70867728950e"),
           OSCBlob{std::string(16, '\x5a')}}),
  };
}

// The caller owns the returned message and must release it with lo_message_free. An argument holds
// one kind at a time, so at most one branch runs for each.
lo_message toLiblo(const OSCMessage& m) {
  lo_message lm = lo_message_new();
  for (const auto& a : m.args) {
    if (auto* i = std::get_if<int32_t>(&a)) lo_message_add_int32(lm, *i);
    if (auto* f = std::get_if<float>(&a)) lo_message_add_float(lm, *f);
    if (auto* s = std::get_if<std::string>(&a)) lo_message_add_string(lm, s->c_str());
    if (auto* b = std::get_if<OSCBlob>(&a)) {
      // Adding a blob copies its bytes into the message, so the temporary can be freed at once.
      lo_blob blob = lo_blob_new(static_cast<int32_t>(b->bytes.size()), b->bytes.data());
      lo_message_add_blob(lm, blob);
      lo_blob_free(blob);
    }
  }
  return lm;
}

void report(benchmark::State& state, const std::function<void()>& ours,
            const std::function<void()>& reference) {
  marovek::bench::reportRatio(state, ours, reference, "liblo");
}

void BM_Encode(benchmark::State& state) {
  const auto ms = samples();
  std::vector<lo_message> lms;
  // liblo's messages are built before the timing starts, so its side measures serialising alone.
  for (const auto& m : ms) lms.push_back(toLiblo(m));
  std::string out;
  std::vector<char> buf(4096);
  report(
      state,
      [&] {
        for (const auto& m : ms) {
          // The string lives outside the loop and clear() normally leaves its capacity, so later
          // rounds reuse memory as liblo's side reuses buf.
          out.clear();
          OSC::encodeTo(m, out);
          benchmark::DoNotOptimize(out.data());
        }
      },
      [&] {
        for (size_t i = 0; i < ms.size(); ++i) {
          // lo_message_serialise writes the encoded length through this pointer, so the value is
          // set anew for each message.
          size_t size = buf.size();
          benchmark::DoNotOptimize(
              lo_message_serialise(lms[i], ms[i].address.c_str(), buf.data(), &size));
        }
      });
  for (auto lm : lms) lo_message_free(lm);
}

void BM_Decode(benchmark::State& state) {
  std::vector<std::string> wires;
  // Our encoder makes the input for both decoders, so they read identical bytes.
  for (const auto& m : samples()) wires.push_back(OSC::encode(m));
  report(
      state,
      [&] {
        for (const auto& w : wires) {
          OSCMessage m = OSC::decode(w);
          benchmark::DoNotOptimize(m.args.data());
        }
      },
      [&] {
        for (auto& w : wires) {
          int err = 0;
          lo_message lm = lo_message_deserialise(w.data(), w.size(), &err);
          const char* path = lo_get_path(w.data(), static_cast<ssize_t>(w.size()));
          benchmark::DoNotOptimize(path);
          // liblo builds the argument array when it is asked for. Without this call its side would
          // skip work that OSC::decode has done once m.args is filled.
          benchmark::DoNotOptimize(lo_message_get_argv(lm));
          lo_message_free(lm);
        }
      });
}

BENCHMARK(BM_Encode);
BENCHMARK(BM_Decode);

}  // namespace

BENCHMARK_MAIN();

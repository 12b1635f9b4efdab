// Arbitrary samples (NaN, infinities, denormals) into the timecode decoder, in buffers of
// varying size, and its outputs into the fusion. The step-by-step decoder gets the same
// samples: any output that differs stops the run.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/tools/core/sensing/TCDecoderReference.h"
#include "tools/core/sensing/DVSFusion.h"
#include "tools/core/sensing/TCDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const double rates[] = {1000, 44100, 48000, 96000};
  marovek::TCDecoder dec(rates[data[0] % 4]);
  marovek::reference::TCDecoder ref(rates[data[0] % 4]);
  marovek::DVSFusion fusion;
  const size_t n = (size - 1) / 8;
  std::vector<float> l(n), r(n);
  for (size_t i = 0; i < n; ++i) {
    std::memcpy(&l[i], data + 1 + 8 * i, 4);
    std::memcpy(&r[i], data + 5 + 8 * i, 4);
  }
  size_t at = 0, chunk = 1 + data[0] % 97;
  double t = 0;
  while (at < n) {
    const size_t k = std::min(chunk, n - at);
    const auto outs = dec.feed(l.data() + at, r.data() + at, static_cast<int64_t>(k));
    const auto want = ref.feed(l.data() + at, r.data() + at, static_cast<int64_t>(k));
    if (outs.size() != want.size()) __builtin_trap();
    for (size_t i = 0; i < outs.size(); ++i)
      if (!marovek::reference::same(outs[i], want[i])) __builtin_trap();
    for (const auto& o : outs) {
      fusion.motion(t, o.v);
      fusion.report(t, o.level);
      (void)fusion.now(t + 3);
      (void)fusion.moving();
      t += 1;
    }
    at += k;
    chunk = chunk * 7 % 1500 + 1;
  }
  return 0;
}

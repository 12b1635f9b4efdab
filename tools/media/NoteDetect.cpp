/*
 * Finds the pitch class that dominates a short stretch of audio. Samples come from the decode
 * cache, are cut into overlapping windows and transformed to magnitudes, and a median mask favours
 * steady tones over broadband hits. The averaged spectrum is scored for each note of the preset's
 * range with its harmonics, folded into twelve classes, and the best three are reported. Between
 * calls only the cache changes, and cacheLock guards it.
 */
#include "tools/media/NoteDetect.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <mutex>
#include <numbers>
#include <numeric>

#include "platform/Clock.h"
#include "tools/media/PcmDecoder.h"

namespace marovek {
namespace {

constexpr double RATE = ANALYSIS_RATE;
constexpr double CACHE_MS = 60000;

// In-place radix-2 transform of a power-of-two length; plain and unscaled.
void fft(std::vector<std::complex<double>>& a) {
  const std::size_t n = a.size();
  // Bit-reversal order first: j counts with its bits mirrored, and i < j swaps each pair once. For
  // n = 8, i = 1 gives j = 4, so elements 1 and 4 trade places.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  std::vector<std::complex<double>> tw(n / 2);
  for (std::size_t k = 0; k < n / 2; ++k) tw[k] = std::polar(1.0, -2 * std::numbers::pi * k / n);
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::size_t step = n / len;
    for (std::size_t i = 0; i < n; i += len) {
      for (std::size_t k = 0; k < len / 2; ++k) {
        const auto u = a[i + k];
        const auto v = a[i + k + len / 2] * tw[k * step];
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

// Element ⌊count ÷ 2⌋ in ascending order: the upper middle for an even count.
float median(std::vector<float>& v) {
  auto mid = v.begin() + std::ptrdiff_t(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

struct CacheEntry {
  std::string file;
  std::shared_ptr<const std::vector<int16_t>> pcm;
  double at = 0;
};
std::mutex cacheLock;
CacheEntry cache;

}  // namespace

const Focus& focusNamed(std::string_view name) {
  // Each n is a power of two, as fft requires. The bass preset's 16384 samples halve the bin width
  // of 8192, which helps to tell low notes apart.
  static const Focus ALL{60, 2000, 8192, 1.0}, BASS{40, 250, 16384, 1.5},
      MELODY{200, 2000, 8192, 1.0};
  if (name == "bass") return BASS;
  if (name == "melody") return MELODY;
  return ALL;
}

std::shared_ptr<const std::vector<int16_t>> decodeCached(const std::string& path) {
  {
    std::lock_guard lock(cacheLock);
    if (cache.pcm && cache.file == path && hrMs() - cache.at < CACHE_MS) return cache.pcm;
  }
  // Decoded without the lock: a file that holds its decode up to the time-out must not hold
  // the detections of other files with it.
  auto pcm = std::make_shared<const std::vector<int16_t>>(decodePCM(path, 1, ANALYSIS_RATE));
  std::lock_guard lock(cacheLock);
  // The age counts from the end of the decode, and a hit does not renew it. Callers still using
  // the previous samples keep them alive through their own shared_ptr.
  cache = {path, pcm, hrMs()};
  return pcm;
}

std::optional<JS> detectNote(const std::string& path, double sec, std::string_view focus) {
  const auto pcm = decodeCached(path);
  return detectNoteIn(*pcm, sec, focus);
}

JS detectJSON(const std::string& path, const JS& request) {
  const JS* sec = request[std::string_view("sec")];
  const JS* focus = request[std::string_view("focus")];
  const double at = sec && sec->number() ? *sec->number() : 0;
  const std::string name = focus && focus->string() ? *focus->string() : "all";
  auto note = detectNote(path, at, name);
  return note ? std::move(*note) : JS();
}

std::optional<JS> detectNoteIn(std::span<const int16_t> pcm, double sec, std::string_view focus) {
  const Focus& fc = focusNamed(focus);
  const auto total = std::int64_t(pcm.size());
  // Positions come from the outside: keep them inside the track before they become indices.
  const double length = double(total) / RATE;
  if (std::isnan(sec) || sec < 0) sec = 0;
  sec = std::min(sec, length);

  const std::int64_t start = std::llround((sec + 0.03) * RATE);
  const std::int64_t end = std::min<std::int64_t>(start + std::llround(fc.dur * RATE), total);
  const int n = fc.n;
  if (end - start < n) return std::nullopt;

  // Bins reach up to the fifth harmonic of the highest pitch, but not past half the transform,
  // where a real signal's spectrum only mirrors itself.
  const int nb = std::min(n / 2, int(std::ceil(5 * fc.hi * n / RATE)));
  const int hop = n / 8;
  std::vector<double> w(n);
  for (int i = 0; i < n; ++i) w[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (n - 1));

  std::vector<std::vector<float>> x;
  std::vector<std::complex<double>> buf(n);
  for (std::int64_t pos = start; pos + n <= end; pos += hop) {
    for (int i = 0; i < n; ++i) buf[i] = double(pcm[std::size_t(pos + i)]) * w[i];
    fft(buf);
    auto& mag = x.emplace_back(nb);
    for (int k = 0; k < nb; ++k) mag[k] = float(std::abs(buf[k]));
  }
  const int frames = int(x.size());

  // Keep the steady part: a bin that holds over time (median across frames) against one that
  // is broad in frequency (median across bins).
  const int bb = std::min(frames, 9) / 2;
  std::vector<double> mean(nb, 0.0);
  std::vector<float> scratch;
  for (int m = 0; m < frames; ++m) {
    for (int u = 0; u < nb; ++u) {
      scratch.clear();
      for (int j = std::max(m - bb, 0); j < std::min(m + bb + 1, frames); ++j)
        scratch.push_back(x[j][u]);
      const double h = median(scratch);
      scratch.assign(x[m].begin() + std::max(u - 8, 0), x[m].begin() + std::min(u + 9, nb));
      const double p = median(scratch);
      // The weight nears 1 for a steady tone and 0 for a click: h = 3, p = 1 gives about 0.9, the
      // reverse about 0.1. The tiny term keeps silence from dividing zero by zero.
      const float masked = float(x[m][u] * h * h / (h * h + p * p + 1e-9));
      mean[u] += masked;
    }
  }
  for (auto& a : mean) a /= frames;

  std::array<double, 12> chroma{};
  // Note 69 is 440 Hz, and both limits round inwards: 60 to 2000 Hz gives notes 35 to 95.
  const int lowNote = int(std::ceil(12 * std::log2(fc.lo / 440) + 69));
  const int highNote = int(std::floor(12 * std::log2(fc.hi / 440) + 69));
  for (int note = lowNote; note <= highNote; ++note) {
    const double f0 = 440 * std::pow(2.0, (note - 69) / 12.0);
    double score = 0;
    for (int h = 1; h <= 5; ++h) {
      const double b = f0 * h * n / RATE;
      if (!(b < nb)) continue;
      // The peak is sought 3 % either side of the harmonic, at least one bin: b = 10 looks at bins
      // 9 to 11. Bin 0, the constant part, is left out.
      const double width = std::max(0.03 * b, 1.0);
      double peak = 0;
      for (int u = std::max(int(std::floor(b - width)), 1);
           u <= std::min(int(std::ceil(b + width)), nb - 1); ++u)
        peak = std::max(peak, mean[u]);
      score += peak / h;
    }
    chroma[note % 12] += score;
  }

  std::array<int, 12> order;
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return chroma[a] > chroma[b]; });
  const double sum = chroma[order[0]] + chroma[order[1]] + chroma[order[2]];
  if (!(sum > 0)) return std::nullopt;

  JS::Array top;
  for (int i = 0; i < 3; ++i) {
    // Shares are of the top three alone, not of all twelve: scores 5, 3 and 2 give 0.5, 0.3 and
    // 0.2.
    const double p = std::round(100 * chroma[order[i]] / sum) / 100;
    top.emplace_back(JS::Object{{"note", order[i]}, {"p", p}});
  }
  // Takes "p" by its place as the second entry of the strongest note, so the order of fields built
  // above matters; it must be read before top is moved away.
  const double confidence = *(*top[0].object())[1].second.number();
  return JS(JS::Object{{"note", order[0]}, {"confidence", confidence}, {"top", std::move(top)}});
}

}  // namespace marovek

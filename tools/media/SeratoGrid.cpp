// Serato's beat grid, stored either as a tempo map or as beat-grid markers.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <string_view>

#include "tools/media/Serato.h"
#include "tools/media/Utf.h"

namespace marovek {

namespace {

uint64_t be64(const Bytes& b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | b[at + i];
  return v;
}

uint32_t bigEndian32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
double f64(const Bytes& b, size_t at) { return std::bit_cast<double>(be64(b, at)); }
double f32(const Bytes& b, size_t at) { return std::bit_cast<float>(bigEndian32(b, at)); }

// Both bounds are exclusive, and a NaN fails the comparisons, so the readers need no separate
// finiteness check on a bpm.
bool validBpm(double bpm) { return bpm > 20 && bpm < 400; }

Bytes after(const Bytes& b, Bytes::const_iterator it, size_t skip) {
  return Bytes(it + static_cast<ptrdiff_t>(skip), b.end());
}

// Finds the block of one candidate tag: as is, behind its title, or inside base64 text.
Bytes blockOf(const Bytes& data, uint8_t version, std::string_view title) {
  if (data.size() >= 2 && data[0] == version && data[1] == 0x00) return data;
  auto it = std::search(data.begin(), data.end(), title.begin(), title.end());
  if (it != data.end()) return after(data, it, title.size());
  // Tags::b64 skips characters outside its alphabet and never fails, so this may be nonsense; the
  // readers check the version bytes themselves.
  Bytes decoded = Tags::b64(data);
  it = std::search(decoded.begin(), decoded.end(), title.begin(), title.end());
  if (it != decoded.end()) return after(decoded, it, title.size());
  return decoded;
}

// The word must be lower case, as it is sought in the lowered description and id joined together.
// A tag whose block the reader refuses does not end the search.
template <typename Reader>
std::optional<Grid> firstGrid(const Tags& tags, std::string_view word, uint8_t version,
                              std::string_view title, Reader read) {
  for (const auto& tag : tags.raw) {
    std::string where = Utf::lowerAscii(tag.desc + tag.id);
    if (where.find(word) == std::string::npos) continue;
    if (auto g = read(blockOf(tag.data, version, title))) return g;
  }
  return std::nullopt;
}

// Time of every entry from the beat spans before it, by one sweep over the sorted span ends
// instead of summing all spans for each entry.
std::vector<double> entryTimes(double t0, const std::vector<std::pair<double, double>>& entries) {
  size_t n = entries.size();
  struct Event {
    double at;
    bool add;
    double weight;
  };
  std::vector<Event> events;
  events.reserve(2 * n);
  // An entry's 60 / bpm seconds per beat hold from its beat to the next entry's, the last one's
  // without end: (0, 120) and (8, 100) give 0.5 up to beat 8 and 0.6 after it. An entry whose
  // successor is not later adds no span.
  for (size_t k = 0; k < n; ++k) {
    double from = entries[k].first, weight = 60.0 / entries[k].second;
    if (k + 1 == n) {
      events.push_back({from, true, weight});
    } else if (entries[k + 1].first > from) {
      events.push_back({from, true, weight});
      events.push_back({entries[k + 1].first, false, weight});
    }
  }
  // Removals before additions at one beat, so a lone active span keeps its exact weight.
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    return a.at != b.at ? a.at < b.at : (!a.add && b.add);
  });
  // Beat 0 is always a point because t0 is the time there; the lookup of zero below relies on
  // finding it.
  std::vector<double> points{0.0};
  for (const auto& e : events) points.push_back(e.at);
  for (const auto& [beat, bpm] : entries) points.push_back(beat);
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());

  // slope[i]: seconds per beat between points[i] and points[i + 1].
  std::vector<double> slope(points.size(), 0.0);
  size_t active = 0, e = 0;
  double sum = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    for (; e < events.size() && events[e].at == points[i]; ++e) {
      if (events[e].add) {
        // The first active span sets the sum afresh instead of adding to it, so rounding left by
        // earlier spans is not carried on.
        sum = active++ == 0 ? events[e].weight : sum + events[e].weight;
      } else {
        sum = --active == 0 ? 0.0 : sum - events[e].weight;
      }
    }
    slope[i] = sum;
  }
  size_t zero =
      static_cast<size_t>(std::lower_bound(points.begin(), points.end(), 0.0) - points.begin());
  std::vector<double> g(points.size(), 0.0);
  for (size_t i = zero + 1; i < points.size(); ++i)
    g[i] = g[i - 1] + slope[i - 1] * (points[i] - points[i - 1]);
  // Before beat 0 time is taken off instead: with entries (-4, 120) and (0, 100) and t0 = 2, beat
  // -4 gets 0 - 0.5 * 4 = -2, hence time 0.
  for (size_t i = zero; i-- > 0;) g[i] = g[i + 1] - slope[i] * (points[i + 1] - points[i]);

  std::vector<double> times;
  times.reserve(n);
  for (const auto& [beat, bpm] : entries) {
    size_t i =
        static_cast<size_t>(std::lower_bound(points.begin(), points.end(), beat) - points.begin());
    times.push_back(t0 + g[i]);
  }
  return times;
}

}  // namespace

std::optional<Grid> Serato::grid(const Tags& tags) {
  if (auto g = tempoMap(tags)) return g;
  return beatGridMarkers(tags);
}

std::optional<Grid> Serato::tempoMap(const Tags& tags) {
  static constexpr char kTitle[] = "Serato Tempo Map";
  // sizeof counts the terminating NUL, so the title is matched together with it and the block
  // starts right behind.
  return firstGrid(tags, "tempo", 0x02, std::string_view(kTitle, sizeof kTitle), readTempoMap);
}

std::optional<Grid> Serato::beatGridMarkers(const Tags& tags) {
  static constexpr char kTitle[] = "Serato BeatGrid";
  return firstGrid(tags, "beatgrid", 0x01, std::string_view(kTitle, sizeof kTitle), readBeatGrid);
}

// Takes t0 from offset 4, the entry count from 12 and 33-byte entries from 16. One bad entry
// refuses the whole grid, since the times of the others are summed over the spans between them.
std::optional<Grid> Serato::readTempoMap(const Bytes& b) {
  if (b.size() < 16 || b[0] != 0x02 || b[1] != 0x00) return std::nullopt;
  double t0 = f64(b, 4);
  uint64_t n = bigEndian32(b, 12);
  // n is a 32-bit count held in 64 bits, so 33 * n cannot wrap, and a damaged count is refused
  // before memory is reserved for it.
  if (!std::isfinite(t0) || n == 0 || b.size() < 16 + 33 * n) return std::nullopt;
  std::vector<std::pair<double, double>> entries;  // beat, bpm
  entries.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    size_t at = 16 + 33 * i;
    auto ticks = static_cast<int64_t>(be64(b, at));
    double bpm = f64(b, at + 8), unit = f64(b, at + 16);
    if (!validBpm(bpm)) return std::nullopt;
    // For 7680 ticks, a unit of 0.5 gives 3840 per beat and so beat 2; a zero, negative or NaN
    // unit falls back to 1920 and gives beat 4.
    double perBeat = unit > 0 ? 7680 * unit : 1920;
    double beat = static_cast<double>(ticks) / perBeat;
    // A unit so small that the beat is past any number is damage, not a grid JSON could carry.
    if (!std::isfinite(beat)) return std::nullopt;
    entries.emplace_back(beat, bpm);
  }
  auto times = entryTimes(t0, entries);
  if (!std::all_of(times.begin(), times.end(), [](double t) { return std::isfinite(t); }))
    return std::nullopt;
  Grid grid;
  grid.marks.reserve(n);
  for (size_t i = 0; i < n; ++i)
    grid.marks.push_back({times[i], entries[i].first, entries[i].second});
  return grid;
}

// Each 8-byte marker holds a time and then the number of beats up to the next marker, except the
// last, which holds its bpm. Damage in the middle ends the grid there and keeps the markers before
// it.
std::optional<Grid> Serato::readBeatGrid(const Bytes& b) {
  if (b.size() < 14 || b[0] != 0x01 || b[1] != 0x00) return std::nullopt;
  uint64_t n = bigEndian32(b, 2);
  if (n == 0 || b.size() < 6 + 8 * n) return std::nullopt;
  Grid grid;
  double beats = 0;
  for (uint64_t i = 0; i < n; ++i) {
    size_t at = 6 + 8 * i;
    double p = f32(b, at);
    if (!std::isfinite(p)) break;
    if (i + 1 == n) {
      grid.marks.push_back({p, beats, f32(b, at + 4)});
      break;
    }
    uint32_t count = bigEndian32(b, at + 4);
    if (count == 0) break;
    double next = f32(b, at + 8);
    // Negated so that a NaN stops here too; an infinite next gives a bpm of 0, which the check at
    // the end refuses.
    if (!(next > p)) break;
    // 16 beats over 8 seconds give 60 * 16 / 8 = 120 bpm.
    grid.marks.push_back({p, beats, 60.0 * count / (next - p)});
    beats += count;
  }
  if (grid.marks.empty()) return std::nullopt;
  // Unlike the early stops above, one tempo out of range discards the whole grid.
  for (const auto& m : grid.marks)
    if (!validBpm(m.bpm)) return std::nullopt;
  return grid;
}

}  // namespace marovek

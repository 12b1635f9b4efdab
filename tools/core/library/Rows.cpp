#include "tools/core/library/Rows.h"

#include <algorithm>
#include <limits>

#include "tools/core/library/RowMatch.h"

namespace marovek::Library {

void Rows::reserve(size_t rows, size_t textBytes) {
  slots_.reserve(rows);
  text_.reserve(textBytes);
}

void Rows::fit() {
  // A copy of the texts costs less than a quarter of them left idle for as long as the list
  // is open.
  if (text_.capacity() > text_.size() + text_.size() / 4) text_.shrink_to_fit();
  if (slots_.capacity() > slots_.size() + slots_.size() / 4) slots_.shrink_to_fit();
  if (assets_.capacity() > assets_.size() + assets_.size() / 4) assets_.shrink_to_fit();
}

void Rows::add(int n, std::string_view path, std::string_view t, std::string_view a,
               std::string_view b, std::string_view k, std::string_view c, bool p,
               std::optional<int64_t> asset) {
  Slot s;
  s.at = text_.size();
  s.n = n;
  s.flags = p ? PLAYED : 0;
  const std::string_view parts[] = {path, t, a, b, k};
  std::array<uint32_t, 5> ends{};
  size_t end = 0;
  for (size_t i = 0; i < 5; ++i) {
    end += parts[i].size();
    ends[i] = static_cast<uint32_t>(std::min<size_t>(end, std::numeric_limits<uint32_t>::max()));
  }
  if (end <= std::numeric_limits<uint16_t>::max()) {
    for (size_t i = 0; i < 5; ++i) s.end[i] = static_cast<uint16_t>(ends[i]);
  } else {
    // Texts this long are rare; their ends go aside rather than widening every row.
    s.flags |= WIDE;
    const auto at = static_cast<uint32_t>(wide_.size());
    s.end[0] = static_cast<uint16_t>(at & 0xffff);
    s.end[1] = static_cast<uint16_t>(at >> 16);
    wide_.push_back(ends);
  }
  for (std::string_view part : parts) text_.append(part);
  text_.append(c);
  if (asset) {
    s.flags |= ASSET;
    if (assets_.empty()) assets_.reserve(slots_.capacity());
    assets_.resize(slots_.size() + 1);
    assets_.back() = *asset;
  } else if (!assets_.empty()) {
    assets_.push_back(0);
  }
  slots_.push_back(s);
}

Rows Rows::of(const std::vector<Track>& tracks) {
  Rows rows;
  size_t bytes = 0;
  for (const Track& t : tracks)
    bytes += t.path.size() + t.t.size() + t.a.size() + t.b.size() + t.k.size() + t.c.size();
  rows.reserve(tracks.size(), bytes);
  for (const Track& t : tracks) rows.push_back(t);
  return rows;
}

RowView Rows::operator[](size_t i) const {
  const Slot& s = slots_[i];
  std::array<uint32_t, 5> ends;
  if (s.flags & WIDE)
    ends = wide_[size_t(s.end[0]) | size_t(s.end[1]) << 16];
  else
    std::copy(std::begin(s.end), std::end(s.end), ends.begin());
  const std::string_view row = std::string_view(text_).substr(s.at, rowEnd(i) - s.at);
  RowView v;
  v.n = s.n;
  v.path = row.substr(0, ends[0]);
  v.t = row.substr(ends[0], ends[1] - ends[0]);
  v.a = row.substr(ends[1], ends[2] - ends[1]);
  v.b = row.substr(ends[2], ends[3] - ends[2]);
  v.k = row.substr(ends[3], ends[4] - ends[3]);
  v.c = row.substr(ends[4]);
  v.p = (s.flags & PLAYED) != 0;
  return v;
}

std::optional<int64_t> Rows::asset(size_t i) const {
  if (!(slots_[i].flags & ASSET)) return std::nullopt;
  return assets_[i];
}

size_t Rows::heapBytes() const {
  return text_.capacity() + slots_.capacity() * sizeof(Slot) +
         assets_.capacity() * sizeof(int64_t) + wide_.capacity() * sizeof(wide_[0]) +
         normAt_.capacity() * sizeof(uint32_t) + normText_.capacity();
}

std::string_view Rows::normTitle(size_t i, std::string& scratch) {
  if (normAt_.size() != slots_.size()) normAt_.resize(slots_.size(), NO_NORM);
  if (normAt_[i] != NO_NORM) return std::string_view(normText_.c_str() + normAt_[i]);
  const std::string_view t = (*this)[i].t;
  scratch = norm(t);
  // ASCII titles are made again cheaply at each match; others take Unicode work worth keeping.
  const bool plain = std::all_of(t.begin(), t.end(),
                                 [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  if (plain || normText_.size() + scratch.size() + 1 >= NO_NORM) return scratch;
  normAt_[i] = static_cast<uint32_t>(normText_.size());
  normText_.append(scratch);
  normText_.push_back('\0');
  return scratch;
}

}  // namespace marovek::Library

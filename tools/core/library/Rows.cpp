/*
 * Appending a row copies its texts into a character block and records their place in a fixed-size
 * slot, and reading it back cuts views out of that block again. add() goes through dirOf() for the
 * shared folder and roomFor() for space, while operator[] reverses the encoding. Slots refer to
 * blocks, folders and long-text ends by index, so slots can be reordered without touching text.
 * Side tables indexed by row number (asset ids, kept titles) must follow or be dropped when rows
 * move, and the matching index goes with them.
 */
#include "tools/core/library/Rows.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "tools/core/library/RowMatch.h"

namespace marovek::Library {

namespace {

// Offsets and sizes inside a block are stored as uint32_t, so no block may be larger than this.
constexpr size_t MAX_BLOCK = std::numeric_limits<uint32_t>::max();

}  // namespace

std::string RowView::path() const {
  std::string s;
  s.reserve(dir.size() + file.size());
  s.append(dir).append(file);
  return s;
}

// With cap equal to size the copy is full, so the next text added to it opens a new block.
Rows::Block::Block(const Block& o)
    : data(std::make_unique_for_overwrite<char[]>(o.size)), size(o.size), cap(o.size) {
  // A default or moved-from block has a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (size) std::memcpy(data.get(), o.data.get(), size);
}

void Rows::reserve(size_t rows, size_t textBytes) {
  slots_.reserve(rows);
  // Text room is set aside just for a store without blocks; later calls enlarge the slots alone.
  // An estimate above the block limit is cut to it, and the remaining texts get further blocks
  // from roomFor().
  if (blocks_.empty() && textBytes > 0) {
    Block b;
    b.cap = static_cast<uint32_t>(std::min(textBytes, MAX_BLOCK));
    b.data = std::make_unique_for_overwrite<char[]>(b.cap);
    blocks_.push_back(std::move(b));
  }
}

void Rows::fit() {
  // A copy of the last block's texts costs less than a quarter of it left idle for as long as
  // the list is open.
  if (!blocks_.empty()) {
    Block& b = blocks_.back();
    // With 1000 bytes used, a capacity of 1250 stays and 1251 is copied down. The copy moves the
    // texts, so views taken earlier into this block no longer hold.
    if (b.cap > b.size + b.size / 4) {
      auto data = std::make_unique_for_overwrite<char[]>(b.size);
      if (b.size) std::memcpy(data.get(), b.data.get(), b.size);
      b.data = std::move(data);
      b.cap = b.size;
    }
  }
  if (slots_.capacity() > slots_.size() + slots_.size() / 4) slots_.shrink_to_fit();
  dirs_.shrink_to_fit();
  // The map's keys are views into the blocks, and the last block may just have been replaced.
  // dirOf() rebuilds the map from dirs_ when it is next needed.
  dirIds_.ids = {};
  if (assets_.capacity() > assets_.size() + assets_.size() / 4) assets_.shrink_to_fit();
}

Rows::Block& Rows::roomFor(size_t bytes) {
  if (!blocks_.empty() && blocks_.back().cap - blocks_.back().size >= bytes) return blocks_.back();
  // From 64 KiB, twice the last block up to BLOCK: a short list takes little before fit().
  const size_t grown = blocks_.empty() ? size_t{1} << 16 : size_t{blocks_.back().cap} * 2;
  Block b;
  // Capacities run 64 KiB, 128 KiB and so on to 1 MiB, but a 3 MiB request gets a block of its own
  // size. Callers ask for no more than MAX_BLOCK, so the cap is always enough. What was free in
  // the previous block stays unused.
  b.cap = static_cast<uint32_t>(std::min(std::max(bytes, std::min(grown, BLOCK)), MAX_BLOCK));
  b.data = std::make_unique_for_overwrite<char[]>(b.cap);
  blocks_.push_back(std::move(b));
  return blocks_.back();
}

uint32_t Rows::dirOf(std::string_view dir) {
  // On NO_DIR, add() leaves the whole path in the row's own text, so path() still gives it back
  // complete.
  if (dir.empty() || dir.size() >= MAX_BLOCK) return NO_DIR;
  // Rows mostly come folder by folder.
  if (!dirs_.empty() && dirText(uint32_t(dirs_.size() - 1)) == dir)
    return uint32_t(dirs_.size() - 1);
  // The sizes differ after fit() or a copy has emptied the map. Folders in dirs_ are distinct, so
  // a complete map has exactly as many entries.
  if (dirIds_.ids.size() != dirs_.size())
    for (uint32_t i = 0; i < dirs_.size(); ++i) dirIds_.ids.emplace(dirText(i), i);
  if (auto it = dirIds_.ids.find(dir); it != dirIds_.ids.end()) return it->second;
  Block& block = roomFor(dir.size());
  std::memcpy(block.data.get() + block.size, dir.data(), dir.size());
  dirs_.push_back(Dir{uint32_t(blocks_.size() - 1), block.size, uint32_t(dir.size())});
  block.size += uint32_t(dir.size());
  const auto id = uint32_t(dirs_.size() - 1);
  // The key views the stored copy, not the caller's text, which may be gone after this call.
  // Blocks changing place in blocks_ do not disturb it, since their characters stay put.
  dirIds_.ids.emplace(dirText(id), id);
  return id;
}

void Rows::add(int n, std::string_view path, std::string_view t, std::string_view a,
               std::string_view b, std::string_view k, std::string_view c, bool p,
               std::optional<int64_t> asset) {
  // The path's folder is held once for all its rows.
  const size_t slash = path.rfind('/');
  // "Music/House/a.mp3" splits into "Music/House/" and "a.mp3"; a path without a slash has no
  // folder.
  const uint32_t dir = slash == std::string_view::npos ? NO_DIR : dirOf(path.substr(0, slash + 1));
  if (dir != NO_DIR) path.remove_prefix(slash + 1);
  std::string_view parts[] = {path, t, a, b, k, c};
  size_t total = 0;
  for (auto& part : parts) {
    // A row's texts share one block: beyond 4 GB a text is cut.
    part = part.substr(0, std::min(part.size(), MAX_BLOCK - total));
    total += part.size();
  }
  // Taken after dirOf(), which may itself push a block: that could leave an earlier reference
  // dangling and make the last index wrong.
  Block& block = roomFor(total);
  Slot s;
  s.at = block.size;
  s.block = static_cast<uint32_t>(blocks_.size() - 1);
  s.n = n;
  s.dir = dir;
  if (p) s.block |= PLAYED;
  // Ends are running totals: lengths 5, 3, 4, 0, 2, 4 give 5, 8, 12, 12, 14, 18. An empty text
  // repeats the end before it.
  std::array<uint32_t, 6> ends{};
  size_t end = 0;
  for (size_t i = 0; i < 6; ++i) {
    end += parts[i].size();
    ends[i] = static_cast<uint32_t>(end);
  }
  if (end <= std::numeric_limits<uint16_t>::max()) {
    for (size_t i = 0; i < 6; ++i) s.end[i] = static_cast<uint16_t>(ends[i]);
  } else {
    // Texts this long are rare; their ends go aside rather than widening every row.
    s.block |= WIDE;
    // The index is split over two 16-bit fields: 70000 is stored as 4464 and 1, and operator[]
    // joins them as 4464 + 1 * 65536.
    const auto at = static_cast<uint32_t>(wide_.size());
    s.end[0] = static_cast<uint16_t>(at & 0xffff);
    s.end[1] = static_cast<uint16_t>(at >> 16);
    wide_.push_back(ends);
  }
  char* out = block.data.get() + block.size;
  for (std::string_view part : parts) {
    if (!part.empty()) std::memcpy(out, part.data(), part.size());
    out += part.size();
  }
  block.size += static_cast<uint32_t>(total);
  if (asset) {
    s.block |= ASSET;
    if (assets_.empty()) assets_.reserve(slots_.capacity());
    // Earlier rows without an id are filled with 0. If the third row is the first with one,
    // assets_ becomes {0, 0, id}; the ASSET flag tells a real 0 from a filler. This row is not in
    // slots_ yet, hence the + 1.
    assets_.resize(slots_.size() + 1);
    assets_.back() = *asset;
  } else if (!assets_.empty()) {
    assets_.push_back(0);
  }
  slots_.push_back(s);
  index_.reset();
}

Rows Rows::of(const std::vector<Track>& tracks) {
  Rows rows;
  size_t bytes = 0;
  for (const Track& t : tracks)
    bytes += t.path.size() + t.t.size() + t.a.size() + t.b.size() + t.k.size() + t.c.size();
  // The byte count includes the folder for each row, so it is an upper bound, and texts within the
  // block limit fit in a single block.
  rows.reserve(tracks.size(), bytes);
  for (const Track& t : tracks) rows.push_back(t);
  rows.fit();  // the folders shared took less than their texts
  return rows;
}

std::vector<Track> Rows::tracks() const {
  std::vector<Track> out;
  out.reserve(size());
  for (const RowView& v : *this)
    out.push_back(Track{v.n, v.path(), std::string(v.t), std::string(v.a), std::string(v.b),
                        std::string(v.k), std::string(v.c), v.p});
  return out;
}

// Indices must be below size(). A repeated one would break the permutation, and the walk below
// might never return to its start. Keeping {2, 0} of rows A, B, C, D makes the order {2, 0, 1, 3},
// the slots C, A, B, D, and after the cut C, A.
void Rows::keep(std::vector<uint32_t> rows) {
  const size_t kept = rows.size(), all = slots_.size();
  // The rows left out take the places after the kept ones: the order becomes one of all rows,
  // applied in place cycle by cycle.
  {
    std::vector<bool> named(all, false);
    for (uint32_t i : rows) named[i] = true;
    rows.reserve(all);
    for (uint32_t i = 0; i < all; ++i)
      if (!named[i]) rows.push_back(i);
  }
  std::vector<bool> placed(all, false);
  const bool assets = !assets_.empty();
  for (size_t start = 0; start < all; ++start) {
    if (placed[start]) continue;
    // The first move of the cycle overwrites this slot, and the place that closes the cycle needs
    // it.
    const Slot slot = slots_[start];
    const int64_t asset = assets ? assets_[start] : 0;
    for (size_t at = start;;) {
      placed[at] = true;
      const size_t from = rows[at];
      if (from == start) {
        slots_[at] = slot;
        if (assets) assets_[at] = asset;
        break;
      }
      slots_[at] = slots_[from];
      if (assets) assets_[at] = assets_[from];
      at = from;
    }
  }
  slots_.resize(kept);
  if (assets) assets_.resize(kept);
  // Kept titles are found by row position, which has just changed.
  normAt_.clear();  // made again on the next match
  normText_.clear();
  index_.reset();
}

RowView Rows::operator[](size_t i) const {
  const Slot& s = slots_[i];
  std::array<uint32_t, 6> ends;
  if (s.block & WIDE)
    ends = wide_[size_t(s.end[0]) | size_t(s.end[1]) << 16];
  else
    std::copy(std::begin(s.end), std::end(s.end), ends.begin());
  // The last end is the length of all six texts, so this view covers the row exactly.
  const std::string_view row(blocks_[s.block & BLOCK_OF].data.get() + s.at, ends[5]);
  RowView v;
  v.n = s.n;
  v.dir = dirText(s.dir);
  v.file = row.substr(0, ends[0]);
  v.t = row.substr(ends[0], ends[1] - ends[0]);
  v.a = row.substr(ends[1], ends[2] - ends[1]);
  v.b = row.substr(ends[2], ends[3] - ends[2]);
  v.k = row.substr(ends[3], ends[4] - ends[3]);
  v.c = row.substr(ends[4], ends[5] - ends[4]);
  v.p = (s.block & PLAYED) != 0;
  return v;
}

std::optional<int64_t> Rows::asset(size_t i) const {
  // The flag is tested first because assets_ is empty when no row has an id.
  if (!(slots_[i].block & ASSET)) return std::nullopt;
  return assets_[i];
}

size_t Rows::heapBytes() const {
  size_t text = 0;
  for (const Block& b : blocks_) text += b.cap;
  return text + blocks_.capacity() * sizeof(Block) + slots_.capacity() * sizeof(Slot) +
         dirs_.capacity() * sizeof(Dir) + assets_.capacity() * sizeof(int64_t) +
         wide_.capacity() * sizeof(wide_[0]) + normAt_.capacity() * sizeof(uint32_t) +
         normText_.capacity() + (index_ ? index_->heapBytes() : 0);
}

std::string_view Rows::normTitle(size_t i, std::string& scratch) {
  if (normAt_.size() != slots_.size()) normAt_.resize(slots_.size(), NO_NORM);
  // The view is built from a C string, so it stops at the NUL stored after each kept title.
  if (normAt_[i] != NO_NORM) return std::string_view(normText_.c_str() + normAt_[i]);
  const std::string_view t = (*this)[i].t;
  scratch = norm(t);
  // ASCII titles are made again cheaply at each match; others take Unicode work worth keeping.
  const bool plain = std::all_of(t.begin(), t.end(),
                                 [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  // Offsets must stay below NO_NORM, which marks a title as not kept; past that, titles are made
  // again at each use.
  if (plain || normText_.size() + scratch.size() + 1 >= NO_NORM) return scratch;
  normAt_[i] = static_cast<uint32_t>(normText_.size());
  normText_.append(scratch);
  normText_.push_back('\0');
  return scratch;
}

}  // namespace marovek::Library

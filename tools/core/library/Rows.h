#pragma once
// The rows of an open list, held compactly: a list of 100,000 tracks stays open in the core for as
// long as a phone shows it, so each row costs its texts back to back in a few large buffers plus
// a small fixed record, instead of six strings and their headers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/core/library/Track.h"

namespace marovek::Library {

struct TrackIndex;  // RowMatch.h

// One row as its readers see it; the texts point into the store and stay valid until the store
// changes or goes.
struct RowView {
  int n = 0;
  // The path in two: its folder (up to and with its last "/"), which the rows of one folder
  // share, and the rest.
  std::string_view dir;
  std::string_view file;
  std::string_view t;
  std::string_view a;
  std::string_view b;
  std::string_view k;
  std::string_view c;
  bool p = false;

  std::string path() const;
  bool pathIs(std::string_view path) const {
    return path.size() == dir.size() + file.size() && path.starts_with(dir) && path.ends_with(file);
  }
};

class Rows {
 public:
  Rows() = default;

  // Room for `rows` rows whose texts come to `textBytes` bytes, so filling does not over-allocate.
  void reserve(size_t rows, size_t textBytes);
  // Gives back what a reserve larger than the rows added left unused.
  void fit();
  void add(int n, std::string_view path, std::string_view t, std::string_view a, std::string_view b,
           std::string_view k, std::string_view c, bool p,
           std::optional<int64_t> asset = std::nullopt);
  void push_back(const Track& t, std::optional<int64_t> asset = std::nullopt) {
    add(t.n, t.path, t.t, t.a, t.b, t.k, t.c, t.p, asset);
  }
  // The rows of a list read from files, in their order, without asset ids.
  static Rows of(const std::vector<Track>& tracks);
  // The rows as tracks, in their order.
  std::vector<Track> tracks() const;

  // Keeps the rows `rows` names, in its order, each at most once: for a list being made, whose
  // rows are put in place without a second copy of them (their texts stay where they are, and
  // those left out keep their room).
  void keep(std::vector<uint32_t> rows);
  void setN(size_t i, int n) {
    slots_[i].n = n;
    index_.reset();
  }

  size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  RowView operator[](size_t i) const;
  int n(size_t i) const { return slots_[i].n; }
  // The database's asset id of row i, when the list came from the database.
  std::optional<int64_t> asset(size_t i) const;
  // Stands for this list's rows while they are not replaced.
  const void* data() const { return slots_.data(); }
  // The heap the store holds.
  size_t heapBytes() const;

  // The normalised title of row i for row matching (see norm), made by `norm` on first use and
  // kept only where it is costly to make again (titles beyond ASCII); `scratch` holds the others.
  std::string_view normTitle(size_t i, std::string& scratch);
  // Room for `bytes` more of the normalised titles normTitle keeps, so that keeping them as they
  // are made never copies those kept before, nor leaves twice their room taken.
  void reserveKept(size_t bytes) { normText_.reserve(normText_.size() + bytes); }
  // The normalised title kept for row i, when one is (see normTitle).
  std::optional<std::string_view> keptTitle(size_t i) const {
    if (i >= normAt_.size() || normAt_[i] == NO_NORM) return std::nullopt;
    return std::string_view(normText_.c_str() + normAt_[i]);
  }
  // The index matchTrack searches (indexTracks), while the rows stay as they were when it was
  // made: adding, keeping or renumbering rows lets it go.
  const TrackIndex* titleIndex() const { return index_.get(); }
  void setTitleIndex(std::shared_ptr<const TrackIndex> index) { index_ = std::move(index); }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = RowView;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = RowView;
    const_iterator() = default;
    const_iterator(const Rows* rows, size_t i) : rows_(rows), i_(i) {}
    RowView operator*() const { return (*rows_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      auto was = *this;
      ++i_;
      return was;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const Rows* rows_ = nullptr;
    size_t i_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  // The texts go into blocks that never move once made: a list read whole from a file of
  // unknown length grows a block at a time, never by copying all it holds.
  static constexpr size_t BLOCK = size_t{1} << 20;
  struct Block {
    std::unique_ptr<char[]> data;
    uint32_t size = 0, cap = 0;
    Block() = default;
    Block(Block&&) = default;
    Block& operator=(Block&&) = default;
    // A copy holds the texts alone, with no room to spare.
    Block(const Block& o);
    Block& operator=(const Block& o) { return *this = Block(o); }
  };
  static constexpr uint32_t PLAYED = 1u << 29;
  static constexpr uint32_t WIDE = 2u << 29;  // ends are in wide_, at the index kept in end[0..1]
  static constexpr uint32_t ASSET = 4u << 29;
  static constexpr uint32_t BLOCK_OF = (1u << 29) - 1;
  // A row: its block and flags, where its texts start in the block, its number, its path's
  // folder and where each of its six texts ends (from `at`; the path's without its folder).
  struct Slot {
    uint32_t at = 0;
    uint32_t block = 0;  // the block's index, with the flags above
    int32_t n = 0;
    uint32_t dir = NO_DIR;
    uint16_t end[6] = {};
  };
  // A folder's text, held once in a block.
  struct Dir {
    uint32_t block = 0, at = 0, size = 0;
  };
  static constexpr uint32_t NO_DIR = UINT32_MAX;
  // The folders while rows are added, by their text; let go by fit() and by a copy (whose
  // texts are elsewhere), made again when more rows come.
  struct DirIds {
    std::unordered_map<std::string_view, uint32_t> ids;
    DirIds() = default;
    DirIds(DirIds&&) = default;
    DirIds& operator=(DirIds&&) = default;
    DirIds(const DirIds&) {}
    DirIds& operator=(const DirIds&) {
      ids.clear();
      return *this;
    }
  };
  std::vector<Block> blocks_;
  std::vector<Slot> slots_;
  std::vector<Dir> dirs_;
  DirIds dirIds_;
  std::vector<int64_t> assets_;  // empty until a row has one, then one per row
  std::vector<std::array<uint32_t, 6>> wide_;
  // Normalised titles kept for matching, each ended by a NUL (norm keeps none): where each starts
  // in normText_, NO_NORM for a row whose title is made again on use; empty until the first match.
  static constexpr uint32_t NO_NORM = UINT32_MAX;
  std::vector<uint32_t> normAt_;
  std::string normText_;
  std::shared_ptr<const TrackIndex> index_;

  // Room for `bytes` more bytes of text in the last block, a new one when it has none.
  Block& roomFor(size_t bytes);
  // The folder's index in dirs_, added when new.
  uint32_t dirOf(std::string_view dir);
  std::string_view dirText(uint32_t dir) const {
    if (dir == NO_DIR) return {};
    const Dir& d = dirs_[dir];
    return std::string_view(blocks_[d.block].data.get() + d.at, d.size);
  }
};

}  // namespace marovek::Library

#pragma once
// The rows of an open list, held compactly: a list of 100,000 tracks stays open in the core for as
// long as a phone shows it, so each row costs its texts back to back in one buffer plus a small
// fixed record, instead of six strings and their headers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/library/Track.h"

namespace marovek::Library {

// One row as its readers see it; the texts point into the store and stay valid until the store
// changes or goes.
struct RowView {
  int n = 0;
  std::string_view path;
  std::string_view t;
  std::string_view a;
  std::string_view b;
  std::string_view k;
  std::string_view c;
  bool p = false;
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
  static constexpr uint8_t PLAYED = 1;
  static constexpr uint8_t WIDE = 2;  // ends are in wide_, at the index kept in end[0..1]
  static constexpr uint8_t ASSET = 4;
  // A row: where its texts start, its number, where its first five texts end (from `at`; the
  // sixth ends where the next row starts) and its flags.
  struct Slot {
    uint64_t at = 0;
    int32_t n = 0;
    uint16_t end[5] = {};
    uint8_t flags = 0;
  };
  std::string text_;
  std::vector<Slot> slots_;
  std::vector<int64_t> assets_;  // empty until a row has one, then one per row
  std::vector<std::array<uint32_t, 5>> wide_;
  // Normalised titles kept for matching, each ended by a NUL (norm keeps none): where each starts
  // in normText_, NO_NORM for a row whose title is made again on use; empty until the first match.
  static constexpr uint32_t NO_NORM = UINT32_MAX;
  std::vector<uint32_t> normAt_;
  std::string normText_;

  size_t rowEnd(size_t i) const { return i + 1 < slots_.size() ? slots_[i + 1].at : text_.size(); }
};

}  // namespace marovek::Library

// A controller's bindings, control key → function id, kept as one sorted vector: a map of a
// hundred bindings is one allocation to make and to free, and the core's replies (which keep
// the keys in the sorted order the app sends them) are read without any reordering.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marovek::app {

class BindTable {
 public:
  using value_type = std::pair<std::string, std::string>;
  using const_iterator = std::vector<value_type>::const_iterator;

  BindTable() = default;
  // A later entry for a key replaces an earlier one.
  BindTable(std::initializer_list<value_type> entries)
      : BindTable(std::vector<value_type>(entries)) {}
  explicit BindTable(std::vector<value_type> entries) : v_(std::move(entries)) {
    auto less = [](const value_type& a, const value_type& b) { return a.first < b.first; };
    if (std::adjacent_find(v_.begin(), v_.end(), [&](const auto& a, const auto& b) {
          return !less(a, b);
        }) == v_.end())
      return;
    std::stable_sort(v_.begin(), v_.end(), less);
    size_t w = 0;
    for (size_t i = 0; i < v_.size(); ++i) {
      if (i + 1 < v_.size() && v_[i + 1].first == v_[i].first) continue;
      if (w != i) v_[w] = std::move(v_[i]);
      ++w;
    }
    v_.resize(w);
  }

  const_iterator begin() const { return v_.begin(); }
  const_iterator end() const { return v_.end(); }
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  void clear() { v_.clear(); }

  const_iterator find(std::string_view key) const {
    auto it = lowerBound(key);
    return it != v_.end() && it->first == key ? it : v_.end();
  }
  size_t count(std::string_view key) const { return find(key) != v_.end(); }
  void insert_or_assign(const std::string& key, std::string value) { (*this)[key] = std::move(value); }
  std::string& operator[](const std::string& key) {
    auto it = v_.begin() + (lowerBound(key) - v_.cbegin());
    if (it == v_.end() || it->first != key) it = v_.insert(it, {key, {}});
    return it->second;
  }
  template <class Pred>
  size_t eraseIf(Pred pred) {
    return static_cast<size_t>(std::erase_if(v_, pred));
  }

  bool operator==(const BindTable&) const = default;

 private:
  const_iterator lowerBound(std::string_view key) const {
    return std::lower_bound(v_.begin(), v_.end(), key,
                            [](const value_type& e, std::string_view k) { return e.first < k; });
  }

  std::vector<value_type> v_;
};

}  // namespace marovek::app

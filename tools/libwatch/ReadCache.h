#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <utility>

namespace marovek {

// Readings already made, by the key of the pixels read (PixelKey): text recognition is costly
// and gives the same result for the same pixels, so each picture is read once. Holds the
// `capacity` most recently used readings. Not thread-safe: one cache per queue.
template <typename V>
class ReadCache {
 public:
  explicit ReadCache(size_t capacity) : capacity_(capacity) {}

  // The reading for `key`, or null; a hit becomes the most recently used.
  const V* find(uint64_t key) {
    auto it = at_.find(key);
    if (it == at_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  void put(uint64_t key, V value) {
    if (auto it = at_.find(key); it != at_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(value));
    at_[key] = order_.begin();
    if (order_.size() > capacity_) {
      at_.erase(order_.back().first);
      order_.pop_back();
    }
  }

  size_t size() const { return order_.size(); }

 private:
  size_t capacity_;
  std::list<std::pair<uint64_t, V>> order_;  // most recent first
  std::unordered_map<uint64_t, typename std::list<std::pair<uint64_t, V>>::iterator> at_;
};

}  // namespace marovek

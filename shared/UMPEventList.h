#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace marovek {

// A list of packets of Universal MIDI Packet words, as the MIDI layer sends and receives them.
// A packet holds one or more whole UMPs; the words of all packets are kept in one array.
class UMPEventList {
 public:
  void add(std::span<const uint32_t> packet) {
    words_.insert(words_.end(), packet.begin(), packet.end());
    ends_.push_back(words_.size());
  }
  void clear() {
    words_.clear();
    ends_.clear();
  }
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::span<const uint32_t> packet(size_t i) const {
    size_t begin = i == 0 ? 0 : ends_[i - 1];
    return {words_.data() + begin, ends_[i] - begin};
  }
  const std::vector<uint32_t>& words() const { return words_; }

 private:
  std::vector<uint32_t> words_;
  std::vector<size_t> ends_;
};

}  // namespace marovek

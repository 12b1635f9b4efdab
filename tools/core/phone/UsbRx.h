#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace marovek {

// Gathers the phone's SysEx7 packets into whole phone messages. The phone sends each message
// as start, continue… end (or one whole packet); the group is ignored. Words of other message
// types are skipped by their size. Main queue only.
class UsbRx {
 public:
  using Bytes = std::vector<uint8_t>;
  using Handler = std::function<void(Bytes)>;

  // More than this gathered without an end is not a phone message: it is dropped up to the
  // next start so that a peer that never ends its data cannot grow the buffer without bound.
  static constexpr size_t MAX_BYTES = 1 << 20;

  // Walks the words from the first; every complete message that begins 0x7D 'K' 'Q' and is
  // longer than 3 bytes goes to `on`, in order.
  void feed(std::span<const uint32_t> words, const Handler& on);
  // Forgets partly gathered data (a new phone was adopted).
  void clear();
  // Bytes gathered so far.
  size_t pending() const { return rx_.size(); }

 private:
  Bytes rx_;
  bool dropping_ = false;
};

}  // namespace marovek

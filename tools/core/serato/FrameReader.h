#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/serato/OSC.h"

namespace marovek {

// Cuts the remote protocol's byte stream into packets at each sentinel and decodes them.
// Each search resumes where the previous one stopped (less the sentinel's length, so a
// sentinel split over two reads is still found): the work is linear in the bytes received.
class FrameReader {
 public:
  static constexpr size_t MAX = 1048576;
  explicit FrameReader(size_t max = MAX) : max(max) {}

  // Appends the bytes and returns the messages of every complete packet, in stream order.
  // Throws OSC::Malformed on an over-long packet or one the codec rejects; the reader is not
  // meant to be used after that.
  std::vector<OSCMessage> push(std::string_view bytes);

  // Bytes received and not yet consumed.
  size_t buffered() const { return buf.size() - head; }

  const size_t max;

 private:
  std::string buf;
  size_t head = 0;  // start of the unconsumed bytes in buf
  size_t scan = 0;  // no sentinel starts in buf before this offset
};

}  // namespace marovek

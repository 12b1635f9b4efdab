/*
 * Collects arbitrarily cut chunks in one buffer, hands the bytes before each sentinel to the OSC
 * decoder and keeps the unfinished tail for the next push.
 */
#include "tools/core/serato/FrameReader.h"

#include <string.h>

#include <algorithm>

namespace marovek {

std::vector<OSCMessage> FrameReader::push(std::string_view bytes) {
  std::vector<OSCMessage> out;
  buf.append(bytes);
  const std::string_view sentinel = OSC::sentinel();
  while (head < buf.size()) {
    size_t from = std::max(head, scan);
    auto* hit = static_cast<const char*>(
        ::memmem(buf.data() + from, buf.size() - from, sentinel.data(), sentinel.size()));
    if (!hit) {
      // The last 15 bytes may be the start of a 16-byte sentinel, so only they are searched again:
      // 100 buffered bytes with head 0 give scan = 85.
      scan = std::max(head, buf.size() - std::min(buf.size(), sentinel.size() - 1));
      if (buf.size() - head > max)
        throw OSC::Malformed("OSC frame exceeds max " + std::to_string(max) +
                             " bytes without a sentinel");
      break;
    }
    size_t at = static_cast<size_t>(hit - buf.data());
    size_t n = at - head;
    if (n > max)
      throw OSC::Malformed("OSC packet length " + std::to_string(n) + " exceeds max " +
                           std::to_string(max));
    // Two sentinels in a row give n = 0; decoding an empty packet would throw.
    if (n > 0) OSC::decodePacketTo(std::string_view(buf).substr(head, n), out);
    head = at + sentinel.size();
    scan = head;
  }
  // Only what follows the last sentinel moves, and that arrived in this call.
  if (head > 0) {
    buf.erase(0, head);
    scan -= head;
    head = 0;
  }
  return out;
}

}  // namespace marovek

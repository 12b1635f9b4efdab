#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace marovek {

// A blob argument: raw bytes, kept apart from text so that the two never mix.
struct OSCBlob {
  std::string bytes;
  bool operator==(const OSCBlob&) const = default;
};

// One OSC argument, in the order of its type tags: 'i', 'f', 's', 'b'.
using OSCArg = std::variant<int32_t, float, std::string, OSCBlob>;

// Texts compare as Unicode texts: canonically equivalent spellings are equal.
bool sameText(const std::string& a, const std::string& b);
// Same case and equal payloads; floats by IEEE comparison (NaN never equal, +0 == -0).
bool argEqual(const OSCArg& a, const OSCArg& b);

// One OSC message.
struct OSCMessage {
  std::string address;
  std::vector<OSCArg> args;

  OSCMessage() = default;
  OSCMessage(std::string addr, std::vector<OSCArg> a = {})
      : address(std::move(addr)), args(std::move(a)) {}

  bool operator==(const OSCMessage& o) const;
};

}  // namespace marovek

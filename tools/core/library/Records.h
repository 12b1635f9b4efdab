#pragma once
// The tag-length-value record format shared by every file of Serato's library: a 4-byte tag,
// a big-endian 32-bit payload length, then the payload; records follow with no padding.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace marovek::Library {

struct Record {
  std::string tag;           // the 4 tag bytes as UTF-8; invalid bytes become U+FFFD
  std::string_view payload;  // a view into the bytes given to the reader
};

// One level of records in file order. A payload that runs past the end is cut to the bytes
// present (and ends the reading); trailing bytes fewer than 8 are ignored.
std::vector<Record> tags(std::string_view bytes);

// Calls fn(tag, payload) for each record of one level, without building a list. The tag is the
// raw 4 bytes; compare it with an ASCII name only (an invalid tag never equals one).
template <class Fn>
void eachRecord(std::string_view bytes, Fn&& fn) {
  const size_t n = bytes.size();
  size_t i = 0;
  while (n >= 8 && i <= n - 8) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + i);
    const uint64_t len =
        (uint64_t{p[4]} << 24) | (uint64_t{p[5]} << 16) | (uint64_t{p[6]} << 8) | p[7];
    const size_t start = i + 8;
    const size_t avail = n - start;
    const size_t take = len < avail ? static_cast<size_t>(len) : avail;
    fn(bytes.substr(i, 4), bytes.substr(start, take));
    if (len >= avail) break;  // the next record would start at or past the end
    i = start + static_cast<size_t>(len);
  }
}

// How many of the bytes hold whole records of one level: a record that the end of the bytes cuts
// (header or payload), as a file read while it is rewritten or left by a crash ends, is not.
inline size_t wholeRecords(std::string_view bytes) {
  size_t i = 0;
  while (bytes.size() - i >= 8) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + i);
    const uint64_t len =
        (uint64_t{p[4]} << 24) | (uint64_t{p[5]} << 16) | (uint64_t{p[6]} << 8) | p[7];
    if (len > bytes.size() - i - 8) break;
    i += 8 + static_cast<size_t>(len);
  }
  return i;
}

// Text of a text payload: UTF-16 big-endian units without BOM or terminator, as UTF-8. A final
// odd byte is ignored; an unpaired surrogate becomes U+FFFD.
std::string utf16(std::string_view bytes);
// Appends the decoded text to out (no allocation when out has room).
void appendUtf16(std::string_view bytes, std::string& out);

// Integer payload: the first 4 bytes big-endian; fewer than 4 bytes give 0.
uint32_t be32(std::string_view bytes);

// Flag payload: true when the first byte is 1.
inline bool flag(std::string_view bytes) { return !bytes.empty() && bytes[0] == 1; }

// The path key of a path payload: the raw bytes cut to an even length.
inline std::string_view pathKey(std::string_view bytes) {
  return bytes.substr(0, bytes.size() & ~size_t{1});
}

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD.
std::string validUtf8(std::string_view bytes);

}  // namespace marovek::Library

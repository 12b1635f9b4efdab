/*
 * Tells an audio file's container by its first twelve bytes and passes the file to the matching
 * reader on one Tags object; an unknown container leaves that object as constructed. FORM and RIFF
 * files are walked chunk by chunk to an embedded ID3 tag. The base64 decoder here also serves the
 * Serato readers.
 */
#include "tools/media/Tags.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tools/media/TagFile.h"
#include "tools/media/Utf.h"

namespace marovek {

namespace {

bool startsWith(const Bytes& b, const char* text) {
  size_t n = std::strlen(text);
  return b.size() >= n && std::memcmp(b.data(), text, n) == 0;
}

// Created once and kept for the life of the process. It makes tempo read a point as the decimal
// sign whatever locale the program has set.
locale_t cLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

int b64Value(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Collects 6 bits per character and emits a byte once 8 are there; bits left at the end are
// dropped. "QUI=" gives 65 and 66, with 2 bits left over. Characters outside the alphabet are
// skipped, so callers needing strictness must check first.
template <typename It>
Bytes decode64(It begin, It end) {
  Bytes out;
  out.reserve(static_cast<size_t>(end - begin) * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (It it = begin; it != end; ++it) {
    auto c = static_cast<uint8_t>(*it);
    if (c == '=') break;
    int v = b64Value(c);
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

Tags Tags::read(const std::string& path) {
  TagFile file(path);
  return read(file);
}

Tags Tags::read(TagFile& file) {
  Tags tags;
  if (!file.isOpen()) return tags;
  file.seek(0);
  Bytes head = file.read(12).value_or(Bytes{});
  if (startsWith(head, "ID3")) {
    tags.id3(file, 0);
    if (head.size() >= 10) {
      uint64_t n = synchsafe(head, 6);
      // FLAC data may follow the ID3 tag. The absolute seek past the 10-byte header and the n
      // bytes of the tag does not depend on where id3 left the position.
      file.seek(n + 10);
      auto magic = file.read(4);
      if (magic && startsWith(*magic, "fLaC")) tags.flac(file, n + 14);
    }
  } else if (startsWith(head, "fLaC")) {
    tags.flac(file, 4);
  } else if (head.size() >= 12 && std::memcmp(head.data() + 4, "ftyp", 4) == 0) {
    tags.mp4(file);
  } else if (startsWith(head, "FORM") || startsWith(head, "RIFF")) {
    // 0x46 is the F of FORM, whose chunk sizes are big-endian; those of RIFF are little-endian.
    tags.chunks(file, head[0] == 0x46);
  }
  return tags;
}

void Tags::chunks(TagFile& file, bool big) {
  auto end = file.seekEnd();
  if (!end || *end < 20) return;
  uint64_t e = *end, pos = 12;
  while (true) {
    file.seek(pos);
    auto h = file.read(8);
    if (!h || h->size() < 8) return;
    std::string id = Utf::lowerAscii(
        Utf::fromUtf8(std::string_view(reinterpret_cast<const char*>(h->data()), 4)));
    uint64_t size = big ? be32(*h, 4) : le32(*h, 4);
    if (id == "id3 ") {
      id3(file, pos + 8);
      return;
    }
    // Chunks are padded to even length: a size of 5 advances by 8 + 5 + 1 = 14. Each step moves at
    // least 8 bytes on, so the walk ends even on damaged sizes.
    pos += 8 + size + (size & 1);
    if (e < pos + 8) return;
  }
}

Bytes Tags::b64(std::string_view input) { return decode64(input.begin(), input.end()); }
Bytes Tags::b64(const Bytes& input) { return decode64(input.begin(), input.end()); }

uint64_t Tags::be32(const Bytes& d, size_t at) {
  return uint64_t{d[at]} << 24 | uint64_t{d[at + 1]} << 16 | uint64_t{d[at + 2]} << 8 | d[at + 3];
}

uint64_t Tags::le32(const Bytes& d, size_t at) {
  return uint64_t{d[at + 3]} << 24 | uint64_t{d[at + 2]} << 16 | uint64_t{d[at + 1]} << 8 | d[at];
}

std::optional<double> Tags::tempo(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto first = static_cast<unsigned char>(text[0]);
  // strtod_l would skip leading white space, so it is refused here. The text up to the first NUL
  // must then be a number to its last character: "128" passes, "128 " does not.
  if (first == ' ' || (first >= 0x09 && first <= 0x0D)) return std::nullopt;
  std::string s(text.substr(0, text.find('\0')));
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double v = strtod_l(s.c_str(), &end, cLocale());
  if (end != s.c_str() + s.size()) return std::nullopt;
  // "nan" and "inf" read as numbers but are no tempo, and no reply could carry them.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace marovek

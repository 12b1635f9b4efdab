/*
 * Decodes the primitives of Serato's record files: big-endian numbers, UTF-16 text and tags. Text
 * comes out as UTF-8 with U+FFFD in place of malformed input, so decoding never fails.
 * appendUtf16() does the work for utf16() and lets callers reuse a string's storage, while
 * validUtf8() repairs the tags that tags() copies out.
 */
#include "tools/core/library/Records.h"

namespace marovek::Library {

namespace {

void putUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

}  // namespace

std::vector<Record> tags(std::string_view bytes) {
  std::vector<Record> out;
  eachRecord(bytes, [&](std::string_view tag, std::string_view payload) {
    // The tag is copied but the payload is passed on as received from eachRecord.
    out.push_back(Record{validUtf8(tag), payload});
  });
  return out;
}

void appendUtf16(std::string_view bytes, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // Halving drops an odd last byte.
  const size_t units = bytes.size() / 2;
  // The exact UTF-8 length first (a lone surrogate becomes U+FFFD, 3 bytes), so that the string
  // is sized once and holds no slack.
  size_t length = 0;
  // This pass must classify units exactly as the writing pass does, since that one writes through
  // a raw pointer into the space reserved here.
  for (size_t i = 0; i < units; ++i) {
    const uint32_t u = (uint32_t{p[2 * i]} << 8) | p[2 * i + 1];
    if (u < 0x80) {
      length += 1;
    } else if (u < 0x800) {
      // A pair counts as 4 bytes and uses up two units; testing the high byte for DC to DF is
      // enough to recognise a low surrogate.
      length += 2;
    } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && p[2 * i + 2] >= 0xDC &&
               p[2 * i + 2] <= 0xDF) {
      length += 4;
      ++i;
    } else {
      length += 3;
    }
  }
  const size_t start = out.size();
  out.resize(start + length);
  char* o = out.data() + start;
  size_t j = 0;
  while (j < units) {
    const uint32_t u = (uint32_t{p[2 * j]} << 8) | p[2 * j + 1];
    ++j;
    uint32_t cp = u;
    if (u < 0x80) {
      *o++ = static_cast<char>(u);
      continue;
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      // Stands unless a low surrogate follows, in which case the pair is combined below.
      cp = kReplacement;
      if (u <= 0xDBFF && j < units) {
        const uint32_t lo = (uint32_t{p[2 * j]} << 8) | p[2 * j + 1];
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          ++j;
          // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
          cp = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        }
      }
    }
    if (cp < 0x800) {
      *o++ = static_cast<char>(0xC0 | (cp >> 6));
      *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *o++ = static_cast<char>(0xE0 | (cp >> 12));
      *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *o++ = static_cast<char>(0xF0 | (cp >> 18));
      *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
}

std::string utf16(std::string_view bytes) {
  std::string out;
  appendUtf16(bytes, out);
  return out;
}
uint32_t be32(std::string_view bytes) {
  // Short input reads as 0, which a caller can't tell from a stored zero.
  if (bytes.size() < 4) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::string validUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    // C0 and C1 are left out because they could only start overlong forms. Any byte that matches
    // no branch keeps len at 0 and is replaced on its own.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07, min = 0x10000;
    }
    // Counts the bytes accepted so far, the lead included, and stops at the first that is no
    // continuation byte. E2 82 41 stops at k = 2, giving one U+FFFD, and 41 is then read as "A".
    size_t k = 1;
    if (len != 0) {
      for (; k < len && i + k < n && (p[i + k] & 0xC0) == 0x80; ++k)
        cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // The min test rejects overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates and
    // values above 10FFFF are refused as well.
    if (len != 0 && k == len && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      putUtf8(kReplacement, out);
      i += (len == 0) ? 1 : k;  // a maximal ill-formed prefix becomes one U+FFFD
    }
  }
  return out;
}

}  // namespace marovek::Library

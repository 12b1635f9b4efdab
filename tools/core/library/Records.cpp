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
    out.push_back(Record{validUtf8(tag), payload});
  });
  return out;
}

void appendUtf16(std::string_view bytes, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t units = bytes.size() / 2;
  size_t j = 0;
  while (j < units) {
    const uint32_t u = (uint32_t{p[2 * j]} << 8) | p[2 * j + 1];
    ++j;
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
    } else if (u >= 0xD800 && u <= 0xDBFF) {
      if (j < units) {
        const uint32_t lo = (uint32_t{p[2 * j]} << 8) | p[2 * j + 1];
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          ++j;
          putUtf8(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00), out);
          continue;
        }
      }
      putUtf8(kReplacement, out);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      putUtf8(kReplacement, out);
    } else {
      putUtf8(u, out);
    }
  }
}

std::string utf16(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() / 2);
  appendUtf16(bytes, out);
  return out;
}

uint32_t be32(std::string_view bytes) {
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
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07, min = 0x10000;
    }
    size_t k = 1;
    if (len != 0) {
      for (; k < len && i + k < n && (p[i + k] & 0xC0) == 0x80; ++k)
        cp = (cp << 6) | (p[i + k] & 0x3F);
    }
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

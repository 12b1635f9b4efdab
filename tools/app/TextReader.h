// The records' fast path: reads JSON text straight into the records, without building the
// shared JS tree first. It accepts only text that JS::parse reads the same way (plain strings
// and simple escapes, numbers converted as JS converts them, each field of a record at most
// once) and gives up on anything else; the caller then decodes through JS, so every result
// is the one the tree would give.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shared/JSDetail.h"

namespace marovek::app {

class TextReader {
 public:
  static constexpr int MAX_DEPTH = 64;

  explicit TextReader(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  // Consumes `c` after white space when it is next.
  bool at(char c) {
    skip();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // Only white space is left.
  bool done() {
    skip();
    return p_ == end_;
  }

  bool null() { return word("null", 4); }
  bool boolean(bool& out) {
    if (word("true", 4)) return out = true, true;
    if (word("false", 5)) return out = false, true;
    return false;
  }

  bool number(double& out) {
    skip();
    const unsigned char* b = p_;
    const unsigned char* e = b;
    while (e < end_ && numberByte(*e)) ++e;
    if (e == b) return false;
    const unsigned char* d = b + (*b == '-');
    if (d < e && e - d <= 15) {
      int64_t v = 0;
      const unsigned char* q = d;
      while (q < e && *q >= '0' && *q <= '9') v = v * 10 + (*q++ - '0');
      if (q == e) {
        out = *b == '-' ? -static_cast<double>(v) : static_cast<double>(v);
        p_ = e;
        return true;
      }
    }
    auto r = jsdetail::toNumber(reinterpret_cast<const char*>(b), reinterpret_cast<const char*>(e));
    if (!r) return false;
    out = *r;
    p_ = e;
    return true;
  }

  // A plain integer of up to 15 digits (exact as a double, so the same value JS would give),
  // nothing consumed otherwise.
  bool smallInteger(int64_t& out) {
    skip();
    const unsigned char* q = p_;
    const bool negative = q < end_ && *q == '-';
    q += negative;
    const unsigned char* digits = q;
    int64_t v = 0;
    while (q < end_ && *q >= '0' && *q <= '9' && q - digits < 16) v = v * 10 + (*q++ - '0');
    if (q == digits || q - digits > 15 || (q < end_ && numberByte(*q))) return false;
    out = negative ? -v : v;
    p_ = q;
    return true;
  }

  // Strings of well-formed UTF-8 with the one-letter escapes; \u and anything ill-formed are
  // left to the tree.
  bool string(std::string& out) {
    skip();
    if (p_ == end_ || *p_ != '"') return false;
    const unsigned char* run = ++p_;
    for (;;) {
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && *p_ < 0x80) ++p_;
      if (p_ == end_) return false;
      if (*p_ >= 0x80) {
        bool ok = false;
        size_t n = jsdetail::utf8Seq(p_, end_, ok);
        if (!ok) return false;
        p_ += n;
        continue;
      }
      out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (end_ - p_ < 2 || p_[1] >= 0x80 || p_[1] == 'u') return false;
      out += jsdetail::escaped(p_[1]);
      p_ += 2;
      run = p_;
    }
  }

  // A record's key: a view into the text when it is plain ASCII, else read into `buffer`.
  bool key(std::string& buffer, std::string_view& out) {
    skip();
    const unsigned char* q = p_ + 1;
    if (p_ < end_ && *p_ == '"') {
      while (q < end_ && *q != '"' && *q != '\\' && *q < 0x80) ++q;
      if (q < end_ && *q == '"') {
        out = std::string_view(reinterpret_cast<const char*>(p_ + 1),
                               static_cast<size_t>(q - p_ - 1));
        p_ = q + 1;
        return true;
      }
    }
    buffer.clear();
    if (!string(buffer)) return false;
    out = buffer;
    return true;
  }

  // Any value, read and dropped.
  bool skipValue(int depth = 0) {
    if (depth > MAX_DEPTH) return false;
    skip();
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        scratch_.clear();
        return string(scratch_);
      }
      case '[':
        ++p_;
        if (at(']')) return true;
        do {
          if (!skipValue(depth + 1)) return false;
        } while (at(','));
        return at(']');
      case '{':
        ++p_;
        if (at('}')) return true;
        do {
          scratch_.clear();
          if (!string(scratch_) || !at(':') || !skipValue(depth + 1)) return false;
        } while (at(','));
        return at('}');
      case 't':
      case 'f': {
        bool b;
        return boolean(b);
      }
      case 'n':
        return null();
      default: {
        double d;
        return number(d);
      }
    }
  }

 private:
  static bool numberByte(unsigned char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
  }
  void skip() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool word(const char* w, size_t n) {
    skip();
    if (static_cast<size_t>(end_ - p_) < n ||
        std::string_view(reinterpret_cast<const char*>(p_), n) != w)
      return false;
    p_ += n;
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  std::string scratch_;
};

}  // namespace marovek::app

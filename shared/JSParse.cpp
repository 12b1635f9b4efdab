// The parser: a cursor over the UTF-8 bytes. Lenient where the system's peers need it (a
// leading "+", leading zeros, ".5", "5.", raw control characters in strings, any escaped ASCII
// character standing for itself); strict everywhere else.
#include <cstring>
#include <functional>
#include <iterator>

#include "shared/JS.h"
#include "shared/JSDetail.h"

namespace marovek {

namespace {

// Finds earlier pairs with an equal key in linear time once an object grows past a few keys;
// holds pair indexes, so it survives the pair list growing.
class KeyIndex {
 public:
  static constexpr size_t LINEAR = 24;

  // The index of the pair whose key equals `key` among pairs [0, n), else n. Records the key
  // at index n when it is new.
  size_t find(const JS::Pair* pairs, size_t n) {
    const std::string& key = pairs[n].first;
    if (n < LINEAR) {
      for (size_t i = 0; i < n; ++i)
        if (pairs[i].first == key) return i;
      return n;
    }
    if (slots_.empty()) {
      rebuild(pairs, n);
    } else if ((count_ + 1) * 2 > slots_.size()) {
      rebuild(pairs, n);
    }
    size_t mask = slots_.size() - 1;
    for (size_t s = hash(key) & mask;; s = (s + 1) & mask) {
      uint32_t v = slots_[s];
      if (v == 0) {
        slots_[s] = static_cast<uint32_t>(n + 1);
        ++count_;
        return n;
      }
      if (pairs[v - 1].first == key) return v - 1;
    }
  }

 private:
  static size_t hash(const std::string& k) { return std::hash<std::string_view>()(k); }

  void rebuild(const JS::Pair* pairs, size_t n) {
    size_t cap = 64;
    while (cap < (n + 1) * 4) cap *= 2;
    slots_.assign(cap, 0);
    count_ = 0;
    size_t mask = cap - 1;
    for (size_t i = 0; i < n; ++i) {
      size_t s = hash(pairs[i].first) & mask;
      while (slots_[s] != 0) s = (s + 1) & mask;
      slots_[s] = static_cast<uint32_t>(i + 1);
      ++count_;
    }
  }

  std::vector<uint32_t> slots_;
  size_t count_ = 0;
};

int hexVal(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (p + 4 <= end checked by the caller), or -1.
int hex4(const unsigned char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hexVal(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool numberByte(unsigned char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

class JSParser {
 public:
  // Stacks of elements and pairs, kept per thread so that a parse seldom allocates them.
  struct Scratch {
    std::vector<JS> values;
    std::vector<JS::Pair> pairs;
  };

  JSParser(std::string_view text, Scratch& scratch)
      : p_(reinterpret_cast<const unsigned char*>(text.data())),
        end_(p_ + text.size()),
        values_(scratch.values),
        pairs_(scratch.pairs) {}

  std::optional<JS> run() {
    JS out;
    skip();
    if (!value(out, 0)) return std::nullopt;
    skip();
    if (p_ != end_) return std::nullopt;
    return out;
  }

 private:
  void skip() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(const char* word, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  bool value(JS& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out.v_ = std::move(s);
        return true;
      }
      case '[':
        return array(out, depth + 1);
      case '{':
        return object(out, depth + 1);
      case 't':
        if (!literal("true", 4)) return false;
        out.v_ = true;
        return true;
      case 'f':
        if (!literal("false", 5)) return false;
        out.v_ = false;
        return true;
      case 'n':
        if (!literal("null", 4)) return false;
        out.v_ = std::monostate{};
        return true;
      default:
        return number(out);
    }
  }

  bool number(JS& out) {
    const unsigned char* b = p_;
    const unsigned char* e = b;
    while (e < end_ && numberByte(*e)) ++e;
    if (e == b) return false;
    // Plain integers of up to 15 digits are exact in a double: no conversion needed.
    const unsigned char* d = b;
    bool neg = *d == '-';
    if (neg) ++d;
    if (d < e && e - d <= 15) {
      int64_t v = 0;
      const unsigned char* q = d;
      while (q < e && *q >= '0' && *q <= '9') v = v * 10 + (*q++ - '0');
      if (q == e) {
        double r = static_cast<double>(v);
        out.v_ = neg ? -r : r;
        p_ = e;
        return true;
      }
    }
    auto r = jsdetail::toNumber(reinterpret_cast<const char*>(b), reinterpret_cast<const char*>(e));
    if (!r) return false;
    out.v_ = *r;
    p_ = e;
    return true;
  }

  // Elements and pairs are gathered on stacks shared by every level and moved into a vector
  // of the exact size at the end, so no container grows by reallocation while parsing.
  bool array(JS& out, int depth) {
    if (depth > JS::MAX_DEPTH) return false;
    ++p_;
    skip();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      out.v_ = JS::Array();
      return true;
    }
    size_t base = values_.size();
    for (;;) {
      skip();
      JS v;
      if (!value(v, depth)) return false;
      values_.push_back(std::move(v));
      skip();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        JS::Array a(std::make_move_iterator(values_.begin() + base),
                    std::make_move_iterator(values_.end()));
        values_.resize(base);
        out.v_ = std::move(a);
        return true;
      }
      return false;
    }
  }

  bool object(JS& out, int depth) {
    if (depth > JS::MAX_DEPTH) return false;
    ++p_;
    skip();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      out.v_ = JS::Object();
      return true;
    }
    size_t base = pairs_.size();
    KeyIndex index;
    for (;;) {
      skip();
      pairs_.emplace_back();
      if (!string(pairs_.back().first)) return false;
      skip();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip();
      // The value may push pairs of its own: refer to ours by index, not by reference.
      size_t at = pairs_.size() - 1;
      JS v;
      if (!value(v, depth)) return false;
      // A repeated key keeps its first place and takes the later value.
      size_t n = at - base;
      size_t found = index.find(pairs_.data() + base, n);
      if (found != n) {
        pairs_[base + found].second = std::move(v);
        pairs_.pop_back();
      } else {
        pairs_[at].second = std::move(v);
      }
      skip();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        skip();
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        JS::Object o(std::make_move_iterator(pairs_.begin() + base),
                     std::make_move_iterator(pairs_.end()));
        pairs_.resize(base);
        out.v_ = std::move(o);
        return true;
      }
      return false;
    }
  }

  // Raw bytes are copied in runs; ill-formed UTF-8 and unpaired surrogates become U+FFFD.
  bool string(std::string& out) {
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    const unsigned char* run = p_;
    auto flush = [&] { out.append(reinterpret_cast<const char*>(run), p_ - run); };
    for (;;) {
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && *p_ < 0x80) ++p_;
      if (p_ == end_) return false;
      unsigned char c = *p_;
      if (c == '"') {
        flush();
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        bool ok;
        size_t n = jsdetail::utf8Seq(p_, end_, ok);
        if (!ok) {
          flush();
          out += jsdetail::REPLACEMENT;
          p_ += n;
          run = p_;
        } else {
          p_ += n;
        }
        continue;
      }
      flush();
      if (p_ + 1 >= end_) return false;
      unsigned char letter = p_[1];
      if (letter >= 0x80) {
        // A backslash before a non-ASCII character: the character itself.
        run = ++p_;
        continue;
      }
      p_ += 2;
      switch (letter) {
        case 'u': {
          if (end_ - p_ < 4) return false;
          int u = hex4(p_);
          if (u < 0) return false;
          p_ += 4;
          uint32_t cp = static_cast<uint32_t>(u);
          if (u >= 0xD800 && u <= 0xDBFF) {
            int lo = -1;
            if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') lo = hex4(p_ + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              p_ += 6;
            } else {
              cp = 0xFFFD;
            }
          } else if (u >= 0xDC00 && u <= 0xDFFF) {
            cp = 0xFFFD;
          }
          jsdetail::appendUtf8(cp, out);
          break;
        }
        default:
          out += jsdetail::escaped(letter);
      }
      run = p_;
    }
  }

  const unsigned char* p_;
  const unsigned char* end_;
  std::vector<JS>& values_;
  std::vector<JS::Pair>& pairs_;
};

std::optional<JS> JS::parse(std::string_view text) {
  thread_local JSParser::Scratch scratch;
  std::optional<JS> out = JSParser(text, scratch).run();
  // A failed parse leaves partial values behind; a huge one leaves capacity worth returning.
  constexpr size_t KEEP = 4096;
  scratch.values.clear();
  scratch.pairs.clear();
  if (scratch.values.capacity() > KEEP) std::vector<JS>().swap(scratch.values);
  if (scratch.pairs.capacity() > KEEP) std::vector<JS::Pair>().swap(scratch.pairs);
  return out;
}

}  // namespace marovek

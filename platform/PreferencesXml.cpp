// The XML property-list reader and writer of Preferences. A small hand parser: the files are
// short, and anything unexpected makes the whole file malformed rather than half-read.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "platform/Preferences.h"

namespace marovek {

namespace {

constexpr int kMaxDepth = 128;  // nesting deeper than this is refused, so recursion is bounded

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Appends cp as one to four bytes: a lead byte marking the length, then six bits per following
// byte. U+20AC takes the third branch and gives E2 82 AC. No range check is made here; entity()
// has already refused surrogates and values above 0x10FFFF.
void putUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

// Days from 1970-01-01 to a Gregorian date. Years are counted from March, so the leap day falls
// last and month lengths follow one formula; January and February belong to the year before.
// 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 -
// 719468 is 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

// The inverse of daysFromCivil(), with the same March-based years and 400-year eras of 146097
// days. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, which is January 1; the final
// (m <= 2) moves the year from 1969 to 1970.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  // Takes out the leap days passed so far before dividing by 365; without that, the last days of a
  // long run of years would count into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = int64_t(yoe) + era * 400 + (m <= 2);
}

int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Recursive descent over s_ with one cursor, i_. Each reader starts at the cursor and leaves it
// after what it consumed. There is no backtracking: after a failure the cursor may stand anywhere,
// so a failure has to be passed up until document() gives nothing.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Takes a value inside a plist element, or a bare value element as the root. A plist holds
  // exactly one value: an empty one fails, and a second value fails at closeTag().
  std::optional<Preferences::Value> document() {
    if (!skipMisc(true)) return std::nullopt;
    std::string name;
    bool empty = false;
    if (!openTag(name, empty)) return std::nullopt;
    std::optional<Preferences::Value> root;
    if (name == "plist") {
      if (empty) return std::nullopt;
      if (!skipMisc(false)) return std::nullopt;
      std::string inner;
      bool innerEmpty = false;
      if (!openTag(inner, innerEmpty)) return std::nullopt;
      root = value(inner, innerEmpty, 0);
      if (!root || !skipMisc(false) || !closeTag("plist")) return std::nullopt;
    } else {
      root = value(name, empty, 0);
      if (!root) return std::nullopt;
    }
    // Comments and white space may follow the root; any other trailing text makes the document
    // malformed.
    if (!skipMisc(false) || i_ != s_.size()) return std::nullopt;
    return root;
  }

 private:
  bool starts(std::string_view p) const { return s_.substr(i_, p.size()) == p; }

  bool skipPast(std::string_view end) {
    const size_t at = s_.find(end, i_);
    if (at == std::string_view::npos) return false;
    i_ = at + end.size();
    return true;
  }

  // White space, comments, and (in the prolog) declarations and the document type.
  bool skipMisc(bool prolog) {
    for (;;) {
      while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
      if (starts("<!--")) {
        if (!skipPast("-->")) return false;
      } else if (prolog && starts("<?")) {
        if (!skipPast("?>")) return false;
      } else if (prolog && starts("<!DOCTYPE")) {
        // A document type may carry declarations in square brackets, each with its own '>'; the
        // count keeps those from ending it early.
        int nest = 0;
        for (; i_ < s_.size(); ++i_) {
          if (s_[i_] == '[') ++nest;
          if (s_[i_] == ']') --nest;
          if (s_[i_] == '>' && nest <= 0) break;
        }
        if (i_ >= s_.size()) return false;
        ++i_;
      } else {
        return true;
      }
    }
  }

  // "<name attrs>" or "<name attrs/>".
  bool openTag(std::string& name, bool& empty) {
    if (i_ >= s_.size() || s_[i_] != '<') return false;
    ++i_;
    const size_t start = i_;
    while (i_ < s_.size() && !isSpace(s_[i_]) && s_[i_] != '>' && s_[i_] != '/') ++i_;
    name.assign(s_.substr(start, i_ - start));
    if (name.empty()) return false;
    // Attributes are skipped unread, but quotes are tracked so that a '>' inside an attribute
    // value does not end the tag.
    char quote = 0;
    for (; i_ < s_.size(); ++i_) {
      const char c = s_[i_];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        // The slash must stand right before '>'. In <a b="x/"> the character before '>' is the
        // quote, so the element is not empty.
        empty = i_ > start && s_[i_ - 1] == '/';
        ++i_;
        return true;
      }
    }
    return false;
  }

  bool closeTag(std::string_view name) {
    if (!starts("</")) return false;
    i_ += 2;
    if (s_.substr(i_, name.size()) != name) return false;
    i_ += name.size();
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
    // The name was compared as a prefix, so this check is what turns down "</keys>" when "key" is
    // being closed.
    if (i_ >= s_.size() || s_[i_] != '>') return false;
    ++i_;
    return true;
  }

  // Character data up to the closing tag, with entities, CDATA sections and comments.
  bool text(std::string_view name, bool empty, std::string& out) {
    out.clear();
    if (empty) return true;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '<') {
        if (starts("<![CDATA[")) {
          i_ += 9;
          const size_t end = s_.find("]]>", i_);
          if (end == std::string_view::npos) return false;
          // CDATA is copied as it stands: "&amp;" inside it stays five characters.
          out.append(s_.substr(i_, end - i_));
          i_ = end + 3;
        } else if (starts("<!--")) {
          if (!skipPast("-->")) return false;
        } else {
          // Any other tag has to be the closing one, so a child element inside text fails here.
          return closeTag(name);
        }
      } else if (c == '&') {
        if (!entity(out)) return false;
      } else {
        out.push_back(c);
        ++i_;
      }
    }
    return false;
  }

  bool entity(std::string& out) {
    const size_t semi = s_.find(';', i_);
    // The limit leaves up to 11 characters between '&' and ';', enough for "#x10FFFF", and refuses
    // a stray '&' whose next semicolon is far off.
    if (semi == std::string_view::npos || semi - i_ > 12) return false;
    const std::string_view e = s_.substr(i_ + 1, semi - i_ - 1);
    i_ = semi + 1;
    if (e == "amp") return out.push_back('&'), true;
    if (e == "lt") return out.push_back('<'), true;
    if (e == "gt") return out.push_back('>'), true;
    if (e == "quot") return out.push_back('"'), true;
    if (e == "apos") return out.push_back('\''), true;
    if (e.size() < 2 || e[0] != '#') return false;
    const bool hex = e[1] == 'x';
    const std::string_view digits = e.substr(hex ? 2 : 1);
    uint32_t cp = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
    // from_chars stops quietly at the first character that is no digit, so the end pointer must be
    // checked as well: "&#12z;" is refused, not read as 12.
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || digits.empty())
      return false;
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    putUtf8(cp, out);
    return true;
  }

  static std::string_view trimmed(std::string_view t) {
    while (!t.empty() && isSpace(t.front())) t.remove_prefix(1);
    while (!t.empty() && isSpace(t.back())) t.remove_suffix(1);
    return t;
  }

  // Calls fn(child name, child empty) for each child element up to the closing tag of name.
  template <class Fn>
  bool children(const std::string& name, bool empty, Fn&& fn) {
    if (empty) return true;
    for (;;) {
      if (!skipMisc(false)) return false;
      if (starts("</")) return closeTag(name);
      std::string child;
      bool childEmpty = false;
      if (!openTag(child, childEmpty) || !fn(child, childEmpty)) return false;
    }
  }

  // Reads the rest of an element whose opening tag openTag() has just consumed, through its
  // closing tag. The root has depth 0 and children() callbacks pass depth + 1, so the check stops
  // the recursion before the stack grows without bound. An unknown element name fails the whole
  // document.
  std::optional<Preferences::Value> value(const std::string& name, bool empty, int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    Preferences::Value out;
    std::string t;
    if (name == "true" || name == "false") {
      // The closing tag must follow at once: "<true></true>" passes, "<true> </true>" does not.
      if (!empty && !closeTag(name)) return std::nullopt;
      out.v = name == "true";
    } else if (name == "string") {
      if (!text(name, empty, t)) return std::nullopt;
      // Strings keep their surrounding white space, while numbers and dates are trimmed before
      // conversion.
      out.v = std::move(t);
    } else if (name == "integer") {
      if (!text(name, empty, t)) return std::nullopt;
      auto n = integer(trimmed(t));
      if (!n) return std::nullopt;
      out.v = *n;
    } else if (name == "real") {
      if (!text(name, empty, t)) return std::nullopt;
      auto d = real(trimmed(t));
      if (!d) return std::nullopt;
      out.v = *d;
    } else if (name == "data") {
      if (!text(name, empty, t)) return std::nullopt;
      auto d = data(t);
      if (!d) return std::nullopt;
      out.v = std::move(*d);
    } else if (name == "date") {
      if (!text(name, empty, t)) return std::nullopt;
      auto d = date(trimmed(t));
      if (!d) return std::nullopt;
      out.v = *d;
    } else if (name == "array") {
      Preferences::Array items;
      const bool ok = children(name, empty, [&](const std::string& child, bool childEmpty) {
        auto v = value(child, childEmpty, depth + 1);
        if (v) items.push_back(std::move(*v));
        return v.has_value();
      });
      if (!ok) return std::nullopt;
      out.v = std::move(items);
    } else if (name == "dict") {
      Preferences::Dict entries;
      const bool ok = children(name, empty, [&](const std::string& tag, bool tagEmpty) {
        // Keys and values must alternate. The key stays in t while its value is read, because the
        // nested value() call has a t of its own. Duplicate keys are all kept, in file order.
        if (tag != "key" || !text(tag, tagEmpty, t) || !skipMisc(false)) return false;
        std::string child;
        bool childEmpty = false;
        if (!openTag(child, childEmpty)) return false;
        auto v = value(child, childEmpty, depth + 1);
        if (v) entries.push_back(Preferences::Entry{t, std::move(*v)});
        return v.has_value();
      });
      if (!ok) return std::nullopt;
      out.v = std::move(entries);
    } else {
      return std::nullopt;
    }
    return out;
  }

  // Parses the sign and the magnitude apart, so that hexadecimal may carry a sign too: "-0x10"
  // gives -16. An empty text, trailing characters or a number outside int64_t gives nothing.
  static std::optional<int64_t> integer(std::string_view t) {
    bool neg = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
      neg = t[0] == '-';
      t.remove_prefix(1);
    }
    int base = 10;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
      base = 16;
      t.remove_prefix(2);
    }
    uint64_t u = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), u, base);
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    if (neg) {
      // The magnitude may be one larger than INT64_MAX, which makes INT64_MIN readable. Negating
      // in unsigned arithmetic avoids signed overflow: 5 becomes 2^64 - 5, which converts to -5.
      if (u > uint64_t(INT64_MAX) + 1) return std::nullopt;
      return int64_t(0 - u);
    }
    if (u > uint64_t(INT64_MAX)) return std::nullopt;
    return int64_t(u);
  }

  static std::optional<double> real(std::string_view t) {
    if (t == "nan") return std::nan("");
    if (t == "+infinity" || t == "infinity" || t == "inf") return HUGE_VAL;
    if (t == "-infinity" || t == "-inf") return -HUGE_VAL;
    // from_chars takes a leading minus but no plus, so "+1.5" needs its sign removed first.
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    double d = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), d);
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    return d;
  }

  // Collects six bits per digit and emits a byte whenever eight are there. "TWE=" gives 4D 61, and
  // the two bits left over are dropped. White space may stand anywhere, as files wrap long data; a
  // digit after '=' is refused.
  static std::optional<Preferences::Data> data(std::string_view t) {
    Preferences::Data out;
    out.reserve(t.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    bool padded = false;
    for (char c : t) {
      if (isSpace(c)) continue;
      if (c == '=') {
        padded = true;
        continue;
      }
      const int d = base64Digit(c);
      if (d < 0 || padded) return std::nullopt;
      // Old bits shift out of the top of acc harmlessly: fewer than eight are still waiting, and
      // the byte conversion below masks the rest.
      acc = (acc << 6) | uint32_t(d);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(uint8_t(acc >> bits));
      }
    }
    return out;
  }

  // "YYYY-MM-DDTHH:MM:SSZ", UTC.
  static std::optional<Preferences::Date> date(std::string_view t) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
    char z = 0;
    if (t.size() != 20) return std::nullopt;
    const std::string s(t);
    if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &se, &z) != 7 ||
        z != 'Z')
      return std::nullopt;
    // "%2d" also accepts a sign, hence the tests below zero. Second 60 is let through for leap
    // seconds and counts as the first second of the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60 || h < 0 || mi < 0 ||
        se < 0)
      return std::nullopt;
    return Preferences::Date{daysFromCivil(y, unsigned(mo), unsigned(d)) * 86400 + h * 3600 +
                             mi * 60 + se};
  }

  std::string_view s_;
  // Never goes past s_.size(): substr() in starts() throws for a position beyond the end.
  size_t i_ = 0;
};

// Serves element content, where quotes need no escaping; it must not be used for attribute values.
// entity() turns the three sequences back.
void escape(std::string_view t, std::string& out) {
  for (char c : t) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out.push_back(c);
  }
}

// Without a precision, to_chars writes the shortest text that reads back as the same double, so
// 0.1 stays "0.1" and fits the buffer easily. The special values use spellings that real()
// accepts.
std::string realText(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "+infinity" : "-infinity";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// With iso set, writes the form date() reads; otherwise the spaced form with "+0000" that textOf()
// gives.
std::string dateText(int64_t seconds, bool iso) {
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  // Division rounds toward zero, so times before 1970 need a borrowed day: -1 gives day 0 and
  // remainder -1, corrected to day -1 and 86399, which is 1969-12-31 23:59:59.
  if (rem < 0) rem += 86400, --days;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  civilFromDays(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf,
                iso ? "%04lld-%02u-%02uT%02d:%02d:%02dZ" : "%04lld-%02u-%02u %02d:%02d:%02d +0000",
                static_cast<long long>(y), m, d, int(rem / 3600), int(rem / 60 % 60),
                int(rem % 60));
  return buf;
}

void base64(const Preferences::Data& data, std::string& out) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for empty or one-byte data.
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kDigits[(v >> s) & 63]);
  }
  // One byte left gives two digits and "==", two give three digits and "=": the single byte 4D
  // becomes "TQ==".
  if (i < data.size()) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (i + 1 < data.size()) v |= uint32_t(data[i + 1]) << 8;
    out.push_back(kDigits[(v >> 18) & 63]);
    out.push_back(kDigits[(v >> 12) & 63]);
    out.push_back(i + 1 < data.size() ? kDigits[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
}

// Writes one value as whole lines, tab-indented by depth and ending in a newline, and calls itself
// for the members of arrays and dictionaries. Texts stay on the line of their tags, since added
// white space would be read back as part of the string.
void writeValue(const Preferences::Value& v, int depth, std::string& out) {
  const std::string indent(size_t(depth), '\t');
  out += indent;
  if (const bool* b = std::get_if<bool>(&v.v)) {
    out += *b ? "<true/>\n" : "<false/>\n";
  } else if (const int64_t* i = std::get_if<int64_t>(&v.v)) {
    out += "<integer>" + std::to_string(*i) + "</integer>\n";
  } else if (const double* d = std::get_if<double>(&v.v)) {
    out += "<real>" + realText(*d) + "</real>\n";
  } else if (const std::string* s = std::get_if<std::string>(&v.v)) {
    out += "<string>";
    escape(*s, out);
    out += "</string>\n";
  } else if (const auto* data = std::get_if<Preferences::Data>(&v.v)) {
    out += "<data>";
    base64(*data, out);
    out += "</data>\n";
  } else if (const auto* date = std::get_if<Preferences::Date>(&v.v)) {
    out += "<date>" + dateText(date->seconds, true) + "</date>\n";
  } else if (const auto* array = std::get_if<Preferences::Array>(&v.v)) {
    if (array->empty()) {
      out += "<array/>\n";
      return;
    }
    out += "<array>\n";
    for (const auto& item : *array) writeValue(item, depth + 1, out);
    out += indent + "</array>\n";
  } else if (const auto* dict = std::get_if<Preferences::Dict>(&v.v)) {
    if (dict->empty()) {
      out += "<dict/>\n";
      return;
    }
    out += "<dict>\n";
    for (const auto& e : *dict) {
      out += indent + "\t<key>";
      escape(e.key, out);
      out += "</key>\n";
      writeValue(e.value, depth + 1, out);
    }
    out += indent + "</dict>\n";
  }
}

}  // namespace

// Variants are equal when they hold the same type and equal contents, so integer 1 differs from
// real 1.0, and a NaN differs from itself. Dictionaries compare in order.
bool Preferences::Value::operator==(const Value& o) const { return v == o.v; }

std::optional<Preferences::Value> Preferences::parse(std::string_view xml) {
  // The parser only views xml during this call; the strings and data in the result are copies.
  return Parser(xml).document();
}

std::string Preferences::serialize(const Value& root) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  // Depth 0 puts the root at the left margin, level with the plist tags; parse() ignores this
  // indentation.
  writeValue(root, 0, out);
  out += "</plist>\n";
  return out;
}

std::string Preferences::textOf(const Value& value) {
  if (const bool* b = std::get_if<bool>(&value.v)) return *b ? "1" : "0";
  if (const int64_t* i = std::get_if<int64_t>(&value.v)) return std::to_string(*i);
  if (const double* d = std::get_if<double>(&value.v)) return realText(*d);
  if (const std::string* s = std::get_if<std::string>(&value.v)) return *s;
  if (const auto* date = std::get_if<Date>(&value.v)) return dateText(date->seconds, false);
  // Containers and data have no single-line text form; their XML stands in for it.
  std::string out;
  writeValue(value, 0, out);
  // writeValue() ends with a newline, which a text handed to a caller should not carry.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace marovek

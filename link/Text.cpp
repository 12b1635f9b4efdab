/*
 * Converts bytes to hex and back, formats times, brings IP address texts to one comparable form,
 * and reads and cuts computer names. Both cutting functions take their cut points from
 * boundaries(), which asks ICU and falls back to code points, and serviceName() relies on that to
 * stay within its byte limit. computerName() tries the machine-info text first and the host name
 * second.
 */
#include "link/Text.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/Text.h"
#include "shared/WholeFile.h"

namespace marovek::link {

std::string hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 15];
  }
  return out;
}

std::string randomHex(size_t n) {
  auto bytes = Crypto::randomBytes(n);
  return hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// The length test alone would let any 64 characters through; unhex() also checks every digit.
// Upper case passes, so two texts of one key may differ.
bool isKey(std::string_view text) { return text.size() == 64 && unhex(text).has_value(); }

std::string iso(double wallMs) {
  // Rounding down instead of towards zero keeps the milliseconds from going negative before 1970:
  // -1 gives second -1 and 999 ms, printed as 1969-12-31T23:59:59.999Z.
  double whole = std::floor(wallMs / 1000);
  auto secs = static_cast<time_t>(whole);
  int ms = static_cast<int>(wallMs - whole * 1000);
  // For a tiny negative time the subtraction can round up to 1000, which would print four digits.
  if (ms > 999) ms = 999;
  std::tm t{};
  gmtime_r(&secs, &t);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms);
  return buf;
}

std::string iso() { return iso(nowMs()); }

namespace {

std::vector<std::string> splitColons(std::string_view s) {
  std::vector<std::string> out;
  // An empty side of "::" must count as no groups; one empty group would take the place of a zero
  // group in normIp().
  if (s.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t c = s.find(':', start);
    out.emplace_back(
        s.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  return out;
}

}  // namespace

std::string normIp(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Drops the zone, so "fe80::1%eth0" compares equal to "fe80::1".
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
  if (s.starts_with("::ffff:") && s.size() > 7 && s[7] >= '0' && s[7] <= '9' &&
      s.find('.') != std::string::npos)
    s.erase(0, 7);
  if (s.find(':') == std::string::npos) return s;
  std::vector<std::string> groups;
  if (auto dc = s.find("::"); dc != std::string::npos) {
    auto head = splitColons(std::string_view(s).substr(0, dc));
    auto tail = splitColons(std::string_view(s).substr(dc + 2));
    groups = head;
    // "::" stands for as many zero groups as are lacking from eight: "fe80::1" has one on each
    // side, so six are put between them.
    for (size_t n = head.size() + tail.size(); n < 8; ++n) groups.emplace_back("0");
    groups.insert(groups.end(), tail.begin(), tail.end());
  } else {
    groups = splitColons(s);
  }
  std::string out;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i) out += ':';
    // Leading zeros are optional in the input, so each group is padded to four digits: "1" becomes
    // "0001".
    if (groups[i].size() < 4) out.append(4 - groups[i].size(), '0');
    out += groups[i];
  }
  return out;
}

namespace {

// Byte offsets of the user-perceived character boundaries of a UTF-8 text, the end included.
std::vector<size_t> boundaries(std::string_view text) {
  std::vector<size_t> out;
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_SUCCESS(status) && it) {
    it->setText(ut, status);
    // Starting with next() leaves offset 0 out, so out[k] is where character k + 1 ends.
    for (int32_t b = it->next(); U_SUCCESS(status) && b != icu::BreakIterator::DONE; b = it->next())
      out.push_back(static_cast<size_t>(b));
  }
  if (ut) utext_close(ut);
  if (out.empty() || out.back() != text.size()) {
    // Without ICU's answer, fall back to code points so the cut still never splits one.
    out.clear();
    // A byte of the form 10xxxxxx continues a code point, so no cut is allowed in front of it.
    for (size_t i = 1; i <= text.size(); ++i)
      if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
        out.push_back(i);
  }
  return out;
}

}  // namespace

std::string cutChars(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);  // bytes bound characters
  if (n == 0) return {};
  auto b = boundaries(text);
  // The nth character ends at b[n - 1]; a text with fewer characters is returned whole.
  return std::string(text.substr(0, n <= b.size() ? b[n - 1] : text.size()));
}

std::string cutBytes(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  size_t end = 0;
  for (size_t b : boundaries(text)) {
    // For "abcé" (5 bytes) and n = 4 the boundaries are 1, 2, 3 and 5, so the cut falls at 3. When
    // even the first character is longer than n, the result is empty.
    if (b > n) break;
    end = b;
  }
  return std::string(text.substr(0, end));
}

std::string serviceName(std::string_view macName) {
  // DNS-SD instance names are at most 63 bytes; the middle dot takes two.
  return cutBytes(std::string("MAROVEK Remote \xC2\xB7 ") + std::string(macName), 63);
}

std::optional<std::string> prettyHostname(std::string_view info) {
  std::istringstream in{std::string(info)};
  std::string line;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    constexpr std::string_view KEY = "PRETTY_HOSTNAME=";
    if (!line.starts_with(KEY)) continue;
    std::string_view v = std::string_view(line).substr(KEY.size());
    std::string value;
    char quote = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      char c = v[i];
      // Single quotes are tested before the backslash because a backslash is plain text inside
      // them. Elsewhere it takes the next character literally: "My \"PC\"" in double quotes reads
      // as My "PC".
      if (quote == '\'') {
        if (c == '\'')
          quote = 0;
        else
          value += c;
      } else if (c == '\\' && i + 1 < v.size()) {
        value += v[++i];
      } else if (quote == '"') {
        if (c == '"')
          quote = 0;
        else
          value += c;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else {
        value += c;
      }
    }
    // A later PRETTY_HOSTNAME line replaces an earlier one, even with an empty value.
    found = value;
  }
  // An empty name counts as none, so that computerName() goes on to the host name.
  if (found && found->empty()) return std::nullopt;
  return found;
}

std::string computerName(const std::string& machineInfo) {
  // Only a file read whole names the computer: a read cut short by an error would cut the name.
  const WholeFile info = WholeFile::read(machineInfo, 64 << 10);
  if (info.got == WholeFile::Got::bytes)
    if (auto name = prettyHostname(info.bytes)) return *name;
  char host[256] = {};
  // The zeroed array and the size less one keep the name terminated even if it is cut to fit.
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  std::string name = host;
  // One pass over the text, as a replace-all does: ".lo.localcal" keeps ".local".
  std::string out;
  for (size_t i = 0; i < name.size();) {
    if (name.compare(i, 6, ".local") == 0) {
      i += 6;
    } else {
      out += name[i++];
    }
  }
  return out;
}

}  // namespace marovek::link

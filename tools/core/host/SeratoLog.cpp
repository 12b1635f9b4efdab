/*
 * Extracts facts from Serato's log text with hand-written matchers that follow regular-expression
 * rules for '.', '$', greedy and lazy groups. candidates() cheaply narrows a block of text to the
 * lines that hold an anchor phrase, and examine() runs the full rules on one line and fills a
 * Line. hardwareNames() applies the hardware rule alone to a whole text, logTime() turns a line's
 * prefix into a time, and takeable() tells how much of a chunk can be consumed. The only state
 * kept between calls is logTime's cache, which is separate for each thread.
 */
#include "tools/core/host/SeratoLog.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/ByteMatch.h"
#include "platform/Text.h"

namespace marovek::SeratoLog {

namespace {

// The blanks in these texts are part of the match. The scan in findAnchors relies on them too: it
// looks for ": " at the end of the colon anchors and for letters at fixed offsets in CONNECTING,
// so a changed text must be checked against it.
constexpr std::string_view PAIR = "[Remote] RemoteManagement Pair: ";
constexpr std::string_view HANG = "Hang Detected - Ongoing ";
constexpr std::string_view AUDIO_THREAD = "Audio Thread";
constexpr std::string_view DURATION = "Duration: ";
constexpr std::string_view APPLICATION = "[Application] ";
constexpr std::string_view CONNECTING = " hardware connecting";
constexpr std::string_view JUCE = "Activated JUCE audio device. Output: ";
constexpr std::string_view COMMA_INPUT = ", Input: ";
constexpr std::string_view INPUT = "Input: ";
constexpr std::string_view CORE_AUDIO = " [CoreAudio]";
constexpr std::string_view ADDED = "Device Added: ";
constexpr std::string_view ADDED_OURS = "Device Added: MAROVEK";
constexpr std::string_view ADDED_PHONE = "Device Added: KQ iPhone";
constexpr std::string_view MIDI_CONNECTED = "MIDI Device Connected: ";
constexpr std::string_view INVALID_ACI = "Invalid ACI message ID in identifier: ";

// One code point at s[i]: its value and length; a byte that starts no valid sequence is
// U+FFFD of length 1.
std::pair<char32_t, size_t> decode(std::string_view s, size_t i) {
  // Needs i < s.size(). An invalid sequence has length 1, so a caller's loop always advances and
  // tries again at the next byte.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms.
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. E2 80 A8
  // starts as 2, becomes 0x80 and then 0x2028, the line separator.
  char32_t cp = c & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values above 0x10FFFF, which have well-formed
  // continuation bytes and so pass the loop.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return {0xFFFD, 1};
  return {cp, n};
}

bool lineTerminator(char32_t c) {
  return c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0x85 || c == 0x2028 ||
         c == 0x2029;
}

// Unicode space separators (Zs).
bool spaceSeparator(char32_t c) {
  return c == ' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// \s of the patterns: tab, line feed, form feed, carriage return and the Z categories.
bool patternSpace(char32_t c) {
  // Vertical tab and 0x85 are absent here although lineTerminator has them, so an identifier in
  // invalidAci runs on across them.
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || spaceSeparator(c) || c == 0x2028 ||
         c == 0x2029;
}

// Where the span that '.' can cover from `from` ends: the first line terminator, or the end.
size_t dotLimit(std::string_view s, size_t from) {
  for (size_t i = from; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes below 0x80 are compared directly; only longer sequences pay for decoding, as 0x85,
    // 0x2028 and 0x2029 take two or three bytes in UTF-8.
    if (c >= 0x80) {
      auto [cp, n] = decode(s, i);
      if (lineTerminator(cp)) return i;
      i += n;
    } else {
      if (c == '\n' || c == '\v' || c == '\f' || c == '\r') return i;
      ++i;
    }
  }
  return s.size();
}

// Where '$' can match: the end, or before one line terminator that ends the text.
size_t dollar(std::string_view s) {
  // Line terminators take 1 to 3 bytes, so three tries suffice. len == n makes sure the sequence
  // ends exactly at the end of the text. "abc\r\n" gives 4: only the last terminator is set aside.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    auto [cp, len] = decode(s, s.size() - n);
    if (len == n && lineTerminator(cp)) return s.size() - n;
  }
  return s.size();
}

// Spaces and tabs (not line ends) off both ends, on repaired text.
std::string trimBlanks(std::string_view raw) {
  std::string s = sanitizeUtf8(raw);
  // first == s.size() means no visible character was found yet, and last is the end of the latest
  // one, so blanks inside the text stay. A text of blanks gives an empty string.
  size_t first = s.size(), last = 0;
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = decode(s, i);
    if (cp != '\t' && !spaceSeparator(cp)) {
      if (first == s.size()) first = i;
      last = i + n;
    }
    i += n;
  }
  return first == s.size() ? std::string() : s.substr(first, last - first);
}

// The last occurrence of `what` in s[from, to).
size_t lastIn(std::string_view s, std::string_view what, size_t from, size_t to) {
  // Searches inside the span only, so a match cannot reach past `to`; the result is turned back
  // into a position in s.
  std::string_view span = s.substr(from, to - from);
  size_t p = span.rfind(what);
  return p == std::string_view::npos ? p : from + p;
}

// The name must run to the end of the text without a line terminator in between; an anchor that
// fails this gives way to the next one.
std::optional<std::string> pairName(std::string_view s) {
  const size_t end = dollar(s);
  for (size_t p = s.find(PAIR); p != std::string_view::npos; p = s.find(PAIR, p + 1)) {
    size_t q = p + PAIR.size();
    if (q >= end || dotLimit(s, q) < end) continue;
    // The text after the last "Pair: " of the match.
    size_t last = lastIn(s, "Pair: ", p, end);
    return trimBlanks(s.substr(last + 6, end - last - 6));
  }
  return std::nullopt;
}

size_t asciiDigits(std::string_view s, size_t from, size_t to) {
  size_t i = from;
  while (i < to && s[i] >= '0' && s[i] <= '9') ++i;
  return i - from;
}

// Returns the milliseconds of an audio thread hang. Thread name and duration must stand on the
// same line as the anchor; lim marks that line's end, and substr(0, lim) keeps positions relative
// to s.
std::optional<int64_t> hang(std::string_view s) {
  for (size_t p = s.find(HANG); p != std::string_view::npos; p = s.find(HANG, p + 1)) {
    const size_t from = p + HANG.size();
    const size_t lim = dotLimit(s, from);
    size_t a = s.substr(0, lim).find(AUDIO_THREAD, from);
    if (a == std::string_view::npos) continue;
    // The greedy pattern ends at the last "Duration: <digits> ms" after the first thread name.
    std::optional<std::string_view> found;
    for (size_t d = s.substr(0, lim).find(DURATION, a + AUDIO_THREAD.size());
         d != std::string_view::npos; d = s.substr(0, lim).find(DURATION, d + 1)) {
      size_t start = d + DURATION.size();
      size_t n = asciiDigits(s, start, lim);
      // Later matches overwrite earlier ones: with "Duration: 5 ms, Duration: 1200 ms" after the
      // thread name the result is 1200. An entry without digits or without " ms" leaves the
      // previous one standing.
      if (n > 0 && s.substr(0, lim).substr(start + n).starts_with(" ms"))
        found = s.substr(start, n);
    }
    if (!found) continue;
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(found->data(), found->data() + found->size(), v);
    if (ec != std::errc()) return std::nullopt;  // too large to be a duration
    return v;
  }
  return std::nullopt;
}

// "[Application] (.+?) hardware connecting" from `from`: the group's span, or none.
std::optional<std::pair<size_t, size_t>> hardwareAt(std::string_view s, size_t from) {
  for (size_t p = s.find(APPLICATION, from); p != std::string_view::npos;
       p = s.find(APPLICATION, p + 1)) {
    const size_t g = p + APPLICATION.size();
    const size_t lim = dotLimit(s, g);
    if (g + 1 > lim) continue;
    // The search starts one byte after the group's start because the group needs at least one
    // character, and takes the first hit because the group is lazy.
    size_t h = s.substr(0, lim).find(CONNECTING, g + 1);
    if (h == std::string_view::npos) continue;
    return std::pair{g, h};
  }
  return std::nullopt;
}

// Finds the input device's name in an audio activation line. Both the output and the input need at
// least one character, hence the + 1 in the two searches.
std::optional<std::string> input(std::string_view s) {
  for (size_t p = s.find(JUCE); p != std::string_view::npos; p = s.find(JUCE, p + 1)) {
    const size_t from = p + JUCE.size();
    const size_t lim = dotLimit(s, from);
    std::string_view span = s.substr(0, lim);
    size_t c = span.find(COMMA_INPUT, from + 1);
    if (c == std::string_view::npos) continue;
    size_t q = span.find(CORE_AUDIO, c + COMMA_INPUT.size() + 1);
    if (q == std::string_view::npos) continue;
    const size_t end = q + CORE_AUDIO.size();
    // COMMA_INPUT contains INPUT, so there is always an occurrence to find; the last one wins.
    size_t last = lastIn(s, INPUT, p, end);
    std::string name(s.substr(last + INPUT.size(), end - last - INPUT.size()));
    // The span includes the closing " [CoreAudio]", which is removed here: "X [CoreAudio]" becomes
    // "X". Each search restarts at the beginning, so a marker formed by joining the two sides of a
    // cut goes as well.
    for (size_t k; (k = name.find(CORE_AUDIO)) != std::string::npos;)
      name.erase(k, CORE_AUDIO.size());
    return sanitizeUtf8(name);
  }
  return std::nullopt;
}

std::optional<std::string> invalidAci(std::string_view s) {
  for (size_t p = s.find(INVALID_ACI); p != std::string_view::npos;
       p = s.find(INVALID_ACI, p + 1)) {
    size_t i = p + INVALID_ACI.size(), start = i;
    while (i < s.size()) {
      auto [cp, n] = decode(s, i);
      if (patternSpace(cp)) break;
      i += n;
    }
    // An anchor followed directly by a space or the end has no identifier, and the search moves on
    // to the next anchor.
    if (i > start) return sanitizeUtf8(s.substr(start, i - start));
  }
  return std::nullopt;
}

bool contains(std::string_view s, std::string_view what) {
  return s.find(what) != std::string_view::npos;
}

}  // namespace

// The rules are independent of each other, so one line can fill several fields and a line that
// matches none leaves the optional ones empty.
Line examine(std::string_view s) {
  Line l;
  l.pair = pairName(s);
  l.hangMs = hang(s);
  if (auto h = hardwareAt(s, 0)) l.hardware = trimBlanks(s.substr(h->first, h->second - h->first));
  l.input = input(s);
  l.ourPort = contains(s, ADDED_OURS) || contains(s, ADDED_PHONE);
  l.midiConnected = contains(s, MIDI_CONNECTED);
  l.invalidAci = invalidAci(s);
  return l;
}

namespace {

// Every anchor but one ends in ": ", and a hang line holds "Duration: ": one scan for ": "
// (checked against what must stand before it) and one for the hardware line's words find every
// line a rule can meet, at about the cost of two byte searches.
constexpr std::string_view COLON_ANCHORS[] = {PAIR,           JUCE,        ADDED,
                                              MIDI_CONNECTED, INVALID_ACI, DURATION};

// The size check comes first so that memcmp does not read before the start of the text.
bool endsAt(std::string_view text, size_t end, std::string_view what) {
  return end >= what.size() &&
         std::memcmp(text.data() + end - what.size(), what.data(), what.size()) == 0;
}

// ": " at pos: does one of the anchors (or "Duration: ") end there?
bool colonHit(std::string_view text, size_t pos) {
  // pos is the colon, so the anchor ends at pos + 2. ADDED also covers ADDED_OURS and ADDED_PHONE,
  // which both begin with it.
  for (std::string_view a : COLON_ANCHORS)
    if (endsAt(text, pos + 2, a)) return true;
  return false;
}

bool connectingHit(std::string_view text, size_t pos) {
  return pos + CONNECTING.size() <= text.size() &&
         std::memcmp(text.data() + pos, CONNECTING.data(), CONNECTING.size()) == 0;
}

// Calls hit(pos) with a position inside each line an anchor stands in (a line may come more
// than once).
template <typename Hit>
void findAnchors(std::string_view text, Hit hit) {
  const char* base = text.data();
  size_t i = 0;
  // 'w' and 'g' of " hardware connecting" sit 14 bytes apart.
  constexpr size_t W = 5, G = 19;
  using bytematch::matches16;
  // The furthest load reads 16 bytes from at + G, so a block needs 35 bytes of text. Steps of 16
  // still catch a phrase that crosses into the next block, since only its start has to lie in this
  // one.
  for (; i + 16 + G <= text.size(); i += 16) {
    const char* at = base + i;
    // A bit k survives only when ':' is at i + k and a blank follows it.
    unsigned cb = matches16(at, ':') & matches16(at + 1, ' ');
    unsigned hb = matches16(at + W, 'w') & matches16(at + G, 'g');
    if (!(cb | hb)) continue;
    // cb &= cb - 1 clears the lowest set bit, so the loop visits one hit after another.
    for (; cb; cb &= cb - 1) {
      size_t pos = i + static_cast<size_t>(__builtin_ctz(cb));
      if (colonHit(text, pos)) hit(pos);
    }
    // These hits come after the block's colon hits even if they stand earlier in the text, so
    // positions can arrive out of order.
    for (; hb; hb &= hb - 1) {
      size_t pos = i + static_cast<size_t>(__builtin_ctz(hb));
      if (connectingHit(text, pos)) hit(pos);
    }
  }
  // The last bytes, too few for a block, are searched plainly from where the blocks stopped. A
  // text under 35 bytes is handled here entirely.
  for (size_t pos = text.find(": ", i); pos != std::string_view::npos;
       pos = text.find(": ", pos + 1))
    if (colonHit(text, pos)) hit(pos);
  for (size_t pos = text.find(CONNECTING, i); pos != std::string_view::npos;
       pos = text.find(CONNECTING, pos + 1))
    hit(pos);
}

}  // namespace

// Calls fn once for each line with an anchor, in text order and without the line feed. The views
// point into text. A line passed on may still match no rule.
void candidates(std::string_view text, const std::function<void(std::string_view)>& fn) {
  std::vector<size_t> starts;
  const char* base = text.data();
  size_t lastLine = std::string_view::npos;
  findAnchors(text, [&](size_t at) {
    const void* lf = at ? ::memrchr(base, '\n', at) : nullptr;
    size_t start = lf ? static_cast<size_t>(static_cast<const char*>(lf) - base) + 1 : 0;
    // Skips repeats that come one after another; the sort and unique below remove the rest and
    // restore the order findAnchors does not promise.
    if (start != lastLine) starts.push_back(start);
    lastLine = start;
  });
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  for (size_t start : starts) {
    const void* lf = ::memchr(base + start, '\n', text.size() - start);
    size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - base) : text.size();
    fn(text.substr(start, end - start));
  }
}

void hardwareNames(std::string_view text, const std::function<void(std::string)>& fn) {
  size_t from = 0;
  // hardwareAt keeps a match within one line, so the whole text can be searched at once.
  // Continuing after the matched phrase makes the loop advance.
  while (auto h = hardwareAt(text, from)) {
    fn(trimBlanks(text.substr(h->first, h->second - h->first)));
    from = h->second + CONNECTING.size();
  }
}

// Returns 0 for a prefix of the wrong shape or an impossible date or time.
double logTime(std::string_view line) {
  // "X20240305 17:04:09"
  static constexpr std::string_view shape = "L######## ##:##:##";
  if (line.size() < shape.size()) return 0;
  if (line[0] != 'I' && line[0] != 'W' && line[0] != 'E') return 0;
  for (size_t i = 1; i < shape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    // '#' stands for a digit and other characters for themselves. Position 0 is skipped, as the
    // letter was checked above.
    if (shape[i] == '#' ? !digit : line[i] != shape[i]) return 0;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (line[i] - '0');
    return v;
  };
  int year = num(1, 4), month = num(5, 2), day = num(7, 2);
  int hour = num(10, 2), minute = num(13, 2), second = num(16, 2);
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1) return 0;
  // 29 February passes in 2024 (28 + 1) but not in 2100, which is divisible by 100 and not by 400.
  // Without the check mktime would shift such a day into the next month.
  if (day > days[month - 1] + (month == 2 && leap ? 1 : 0)) return 0;
  if (hour > 23 || minute > 59 || second > 59) return 0;
  // Lines come in time order, many per minute: the zone is asked once per minute.
  struct Minute {
    std::string key;
    double ms = 0;
    bool valid = false;
  };
  // One cache per thread, so no lock is needed.
  thread_local Minute last;
  std::string_view key = line.substr(1, 14);  // "20240305 17:04"
  const char* tz = std::getenv("TZ");
  // TZ is part of the key, so a changed zone does not get a time computed for the old one.
  std::string zoneKey = std::string(key) + '|' + (tz ? tz : "");
  if (zoneKey != last.key) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // A negative value lets mktime decide whether daylight saving time applies.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    last = {std::move(zoneKey), static_cast<double>(t) * 1000.0, t != static_cast<std::time_t>(-1)};
  }
  if (!last.valid) return 0;
  // The cache holds the start of the minute: for 17:04:09 it is the time of 17:04:00, and 9000 ms
  // are added here.
  return last.ms + second * 1000.0;
}

// Takes complete lines only: "ab\ncd" gives 3 and leaves "cd" for later. Without a line feed the
// result is 0, unless full is set; then the whole chunk goes, so a line longer than the chunk
// cannot hold up the reading.
size_t takeable(std::string_view chunk, bool full) {
  size_t lf = chunk.rfind('\n');
  if (lf != std::string_view::npos) return lf + 1;
  return full ? chunk.size() : 0;
}

}  // namespace marovek::SeratoLog

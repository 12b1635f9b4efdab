#include "tools/core/host/History.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <set>
#include <system_error>

#include "platform/ByteMatch.h"
#include "platform/Text.h"
#include "shared/AtomicFile.h"
#include "tools/core/library/Files.h"
#include "tools/core/library/Keys.h"
#include "tools/core/serato/Deck.h"

namespace marovek::History {

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

struct LocalTm {
  std::tm tm{};
};

LocalTm local(double ms) {
  ::tzset();  // follow the zone the process runs in now
  const auto t = static_cast<time_t>(std::floor(ms / 1000.0));
  LocalTm out;
  ::localtime_r(&t, &out.tm);
  return out;
}

std::string ymd(std::chrono::year_month_day d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(d.year()), unsigned(d.month()),
                unsigned(d.day()));
  return buf;
}

std::string errorText(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string dayFile(std::string_view day) { return DIR() + std::string(day) + ".csv"; }

std::string headerLine() {
  std::string h(BOM);
  for (size_t i = 0; i < COLS.size(); ++i) {
    if (i) h += ',';
    h += COLS[i];
  }
  h += '\n';
  return h;
}

// Writes all of `data` to fd; false with errno set when a write fails.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// File systems without hard links (FAT, exFAT, some network mounts) refuse link(2) this way.
bool noHardLinks(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }

// Creates the file with its header only when it does not exist, and removes it again when the
// header could not be written whole. 0 or an errno.
int createExclusive(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno == EEXIST ? 0 : errno;
  ::fchmod(fd, 0644);
  int err = 0;
  if (!writeAll(fd, headerLine())) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (err) ::unlink(path.c_str());
  return err;
}

// A file that holds a beginning of the header and nothing more was cut short while it was
// created (the exclusive create below, then a kill or a stop of the machine before the header
// was written whole): its header is completed before any row goes in. 0 or an errno.
int completeHeader(const std::string& path) {
  const std::string header = headerLine();
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) return errno;
  std::string head(header.size(), '\0');
  ssize_t n;
  do {
    n = ::pread(fd, head.data(), head.size(), 0);
  } while (n < 0 && errno == EINTR);
  int err = n < 0 ? errno : 0;
  if (!err && size_t(n) < header.size() && header.compare(0, size_t(n), head, 0, size_t(n)) == 0 &&
      !writeAll(fd, std::string_view(header).substr(size_t(n)))) {
    err = errno;
    (void)::ftruncate(fd, n);
  }
  if (::close(fd) != 0 && !err) err = errno;
  return err;
}

// Creates the day's file with its header unless it exists: the header goes to a temporary
// that is linked into place, so the file never exists with a partial header. Where the file
// system has no hard links, an exclusive create that removes a partial file instead; one that
// a kill left partial is completed by the next call. 0 or an errno.
int createDayFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0)
    return st.st_size < off_t(headerLine().size()) ? completeHeader(path) : 0;
  std::string tmp = DIR() + ".new-XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return errno;
  ::fchmod(fd, 0644);
  int err = 0;
  if (!writeAll(fd, headerLine())) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  int linkErr = 0;
  if (!err && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) linkErr = errno;
  ::unlink(tmp.c_str());
  if (noHardLinks(linkErr)) return createExclusive(path);
  return err ? err : linkErr;
}

// What ends a last row that was cut short (a stop while it was written, a file copied in part)
// so the next row does not run on from it: a line feed, after a closing quote when the cut left
// a quoted cell open. Nothing when the file ends with its line feed, or cannot be read: the row
// then goes in as it would have.
std::string cutRowEnd(const std::string& path, off_t size) {
  if (size <= 0) return {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  auto readAt = [fd](char* buf, size_t n, off_t at) {
    ssize_t got;
    do {
      got = ::pread(fd, buf, n, at);
    } while (got < 0 && errno == EINTR);
    return got;
  };
  std::string end;
  char last = '\n';
  if (readAt(&last, 1, size - 1) == 1 && last != '\n') {
    // Quotes open and close cells, a doubled one stands for one: an odd count leaves one open.
    size_t quotes = 0;
    char buf[65536];
    off_t at = 0;
    for (ssize_t n; at < size && (n = readAt(buf, sizeof buf, at)) > 0; at += n)
      quotes += static_cast<size_t>(std::count(buf, buf + n, '"'));
    if (at >= size) end = quotes % 2 ? "\"\n" : "\n";
  }
  ::close(fd);
  return end;
}

// Appends one line, after the end of a row cut short; on any failure the file is cut back to
// its old length. 0 or an errno.
int appendLine(const std::string& path, std::string_view line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  int err = 0;
  if (!writeAll(fd, cutRowEnd(path, st.st_size) + std::string(line))) {
    err = errno;
    (void)::ftruncate(fd, st.st_size);
  }
  if (::close(fd) != 0 && !err) err = errno;
  return err;
}

// Where the quotes, the commas, the LFs and the CRs are among the 64 bytes at p: bit k for
// byte k.
struct Block {
  uint64_t quote = 0, comma = 0, lf = 0, cr = 0;
};

Block classify(const char* p) {
  Block b;
  for (int k = 0; k < 4; ++k) {
    const char* q = p + 16 * k;
    b.quote |= uint64_t{bytematch::matches16(q, '"')} << (16 * k);
    b.comma |= uint64_t{bytematch::matches16(q, ',')} << (16 * k);
    b.lf |= uint64_t{bytematch::matches16(q, '\n')} << (16 * k);
    b.cr |= uint64_t{bytematch::matches16(q, '\r')} << (16 * k);
  }
  return b;
}

// Bit k set when an odd number of the bits 0 to k are set: with the quote bits, the bytes
// inside quotes (an opening quote counts as inside, a closing one as outside). A doubled quote
// toggles twice and so changes nothing, as it should.
uint64_t prefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The value of a raw field that holds quotes or CRs, written in place from its first byte:
// quotes open and close quoting, a doubled quote inside stands for one, a CR outside is
// dropped. Returns the value's length.
size_t unescape(char* f, size_t len) {
  size_t w = 0;
  bool quoted = false;
  for (size_t i = 0; i < len; ++i) {
    const char c = f[i];
    if (quoted) {
      if (c != '"')
        f[w++] = c;
      else if (i + 1 < len && f[i + 1] == '"')
        f[w++] = '"', ++i;
      else
        quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c != '\r') {
      f[w++] = c;
    }
  }
  return w;
}

// A crate's text: UTF-16 code units, high byte first, no terminator.
std::string utf16be(std::string_view utf8) {
  const icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  std::string out;
  out.reserve(static_cast<size_t>(u.length()) * 2);
  for (int32_t i = 0; i < u.length(); ++i) {
    const char16_t c = u.charAt(i);
    out += static_cast<char>(c >> 8);
    out += static_cast<char>(c & 0xFF);
  }
  return out;
}

std::optional<std::chrono::year_month_day> dateOf(std::string_view day) {
  if (!isDay(day)) return std::nullopt;
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (day[i] - '0');
    return v;
  };
  const std::chrono::year_month_day d{std::chrono::year(num(0, 4)),
                                      std::chrono::month(unsigned(num(5, 2))),
                                      std::chrono::day(unsigned(num(8, 2)))};
  if (!d.ok()) return std::nullopt;
  return d;
}

}  // namespace

std::string& DIR() {
  static std::string dir = [] {
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/Music/MAROVEK History/";
  }();
  return dir;
}

std::string day(double ms) {
  const std::tm tm = local(ms).tm;
  std::chrono::sys_days d = std::chrono::year_month_day{
      std::chrono::year(tm.tm_year + 1900), std::chrono::month(unsigned(tm.tm_mon + 1)),
      std::chrono::day(unsigned(tm.tm_mday))};
  if (tm.tm_hour < 6) d -= std::chrono::days(1);
  return ymd(std::chrono::year_month_day(d));
}

bool isDay(std::string_view t) {
  if (t.size() != 10) return false;
  for (size_t i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? t[i] != '-' : (t[i] < '0' || t[i] > '9')) return false;
  }
  return true;
}

std::string cell(std::string_view v) {
  if (v.find_first_of("\",\n\r") == std::string_view::npos) return std::string(v);
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

// Plays whose line could not be written yet, oldest first; written when the disk lets us.
struct Waiting {
  std::string path, line, what;
  uint64_t id = 0;
  int err = 0;  // of the last try
};
constexpr size_t WAITING_MAX = 1000;

std::deque<Waiting>& waiting() {
  static auto* queue = new std::deque<Waiting>;
  return *queue;
}

// Writes the waiting lines, each file's in order; those that fail stay. The first failure's
// errno, or 0.
int writeWaiting(const Log& log) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(DIR()).parent_path(), ec);
  int first = ec ? ec.value() : 0;
  std::set<std::string> held;
  auto& queue = waiting();
  for (auto it = queue.begin(); it != queue.end();) {
    int err = held.contains(it->path) ? EAGAIN : 0;
    if (!err && !ec)
      err = createDayFile(it->path);
    else if (!err)
      err = ec.value();
    if (!err) err = appendLine(it->path, it->line);
    if (err) {
      if (!first) first = err;
      it->err = err;
      held.insert(it->path);
      ++it;
      continue;
    }
    if (log) log("история: " + it->what);
    it = queue.erase(it);
  }
  return first;
}

}  // namespace

void add(int deck, const Deck& d, const Log& log) {
  auto say = [&](std::string_view line) {
    if (log) log(line);
  };
  try {
    const double now = nowMs();
    const std::string path = dayFile(day(now));
    const std::tm tm = local(now).tm;
    char time[16];
    std::strftime(time, sizeof time, "%H:%M:%S", &tm);
    std::string bpm;
    if (d.bpm != 0) {
      char b[64];
      std::snprintf(b, sizeof b, "%.1f", d.bpm);
      bpm = b;
    }
    const std::string artist = sanitizeUtf8(d.artist), title = sanitizeUtf8(d.title);
    const std::string cells[] = {time,
                                 std::to_string(deck + 1),
                                 artist,
                                 title,
                                 bpm,
                                 d.tagBpm != 0 ? JS::number(d.tagBpm) : std::string(),
                                 sanitizeUtf8(Library::camelotKey(d.tagKey)),
                                 sanitizeUtf8(d.file)};
    std::string line;
    for (size_t i = 0; i < std::size(cells); ++i) {
      if (i) line += ',';
      line += cell(cells[i]);
    }
    line += '\n';

    auto& queue = waiting();
    if (queue.size() >= WAITING_MAX) {
      say("история: не записал (" + queue.front().what + ") — слишком много ждёт записи");
      queue.pop_front();
    }
    static uint64_t plays = 0;
    const uint64_t id = ++plays;
    queue.push_back({path, std::move(line), artist + " — " + title, id, 0});
    // Logged once; the tick tries again until it is written.
    if (writeWaiting(log) && !queue.empty() && queue.back().id == id)
      say("история: не записал (" + errorText(queue.back().err) + ")");
  } catch (const std::exception& e) {
    say(std::string("история: не записал (") + e.what() + ")");
  }
}

void retry(const Log& log) {
  if (!waiting().empty()) (void)writeWaiting(log);
}

size_t quit(const Log& log) {
  retry(log);
  auto& queue = waiting();
  const size_t lost = queue.size();
  for (const auto& w : queue)
    if (log) log("история: не записал при выходе (" + errorText(w.err) + ") — " + w.what);
  queue.clear();
  return lost;
}

std::vector<std::string_view> Rows::names() const {
  std::vector<std::string_view> out;
  out.reserve(names_.size());
  for (Span s : names_) out.push_back(at(s));
  return out;
}

std::string_view Rows::value(size_t row, size_t col) const {
  return at(cells_[row * names_.size() + col]);
}

std::optional<std::string_view> Rows::get(size_t row, std::string_view name) const {
  for (size_t c = 0; c < names_.size(); ++c)
    if (at(names_[c]) == name) return value(row, c);
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> Rows::row(size_t i) const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(names_.size());
  for (size_t c = 0; c < names_.size(); ++c)
    out.emplace_back(std::string(at(names_[c])), std::string(value(i, c)));
  return out;
}

Rows parse(std::string text) {
  Rows out;
  if (text.size() >= UINT32_MAX) return out;
  if (!isValidUtf8(text)) text = sanitizeUtf8(text);
  out.text_ = std::move(text);
  char* p = out.text_.data();
  const size_t n = out.text_.size();
  size_t r = std::string_view(out.text_).starts_with(BOM) ? BOM.size() : 0;
  auto span = [](size_t at, size_t len) {
    return Rows::Span{static_cast<uint32_t>(at), static_cast<uint32_t>(len)};
  };
  std::vector<Rows::Span> fields;
  std::vector<size_t> keep;  // header positions whose name occurs there first
  bool header = true;
  out.cells_.reserve(n / 16);
  auto endRow = [&] {
    if (header) {
      header = false;
      for (size_t i = 0; i < fields.size(); ++i) {
        const std::string_view name = out.at(fields[i]);
        bool seen = false;
        for (size_t k : keep) seen = seen || out.at(fields[k]) == name;
        if (!seen) keep.push_back(i);
      }
      for (size_t k : keep) out.names_.push_back(fields[k]);
    } else {
      for (size_t k : keep) out.cells_.push_back(k < fields.size() ? fields[k] : Rows::Span{});
      ++out.count_;
    }
    fields.clear();
  };
  // The text is classified 64 bytes at a time; the quote bits tell which commas and LFs end
  // a field. A field without quotes or CRs is its raw bytes; a quoted one without inner quotes
  // is its bytes between the quotes; any other is unescaped in place.
  // twoQuotes: the field holds exactly two quotes (1), more or fewer (0), or unknown (-1).
  auto field = [&](size_t start, size_t end, bool special, int twoQuotes) {
    size_t len = end - start;
    if (special) {
      char* f = p + start;
      if (len >= 2 && f[0] == '"' && f[len - 1] == '"' &&
          (twoQuotes == 1 || (twoQuotes < 0 && !std::memchr(f + 1, '"', len - 2)))) {
        ++start;
        len -= 2;
      } else {
        len = unescape(f, len);
      }
    }
    fields.push_back(span(start, len));
  };
  size_t start = r;
  uint64_t carry = 0;    // all ones while quoting runs on from the block before
  bool pending = false;  // the field begun in an earlier block holds quotes or CRs
  alignas(16) char pad[64];
  for (size_t chunk = r; chunk < n; chunk += 64) {
    const char* src = p + chunk;
    if (n - chunk < 64) {
      std::memset(pad, 0, sizeof pad);
      std::memcpy(pad, src, n - chunk);
      src = pad;
    }
    const Block b = classify(src);
    const uint64_t inside = prefixXor(b.quote) ^ carry;
    carry = static_cast<uint64_t>(static_cast<int64_t>(inside) >> 63);
    const uint64_t special = b.quote | (b.cr & ~inside);
    uint64_t from = ~uint64_t{0};  // the bits of this block that belong to the open field
    for (uint64_t ends = (b.comma | b.lf) & ~inside; ends; ends &= ends - 1) {
      const int bit = __builtin_ctzll(ends);
      const uint64_t below = (uint64_t{1} << bit) - 1;
      const uint64_t mine = from & below, q = b.quote & mine, rest = q & (q - 1);
      field(start, chunk + static_cast<size_t>(bit), pending || (special & mine),
            pending || start < chunk ? -1 : (rest != 0 && (rest & (rest - 1)) == 0));
      pending = false;
      if (b.lf >> bit & 1) endRow();
      start = chunk + static_cast<size_t>(bit) + 1;
      from = ~below << 1;  // the bits after this one (none after bit 63)
    }
    pending = pending || (special & from);
  }
  return out;  // a last line without its LF is not a row
}

std::string dayPath(std::string_view day) { return dayFile(day); }

std::optional<std::string> readBytes(std::string_view day, std::string* error) {
  if (!isDay(day)) return std::nullopt;  // a day names a file inside the folder, nothing else
  const std::string path = dayFile(day);
  auto bytes = Library::readFile(path);
  if (!bytes && error) {
    // A missing file is a day without plays; any other failure is said.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      char probe;
      int err = fd < 0 ? errno : (::read(fd, &probe, 1) < 0 ? errno : EIO);
      if (fd >= 0) ::close(fd);
      *error = "the history of " + std::string(day) + " could not be read (" + errorText(err) + ")";
    }
  }
  return bytes;
}

Rows read(std::string_view day) {
  auto bytes = readBytes(day);
  if (!bytes) return {};
  return parse(std::move(*bytes));
}

std::vector<std::string> days() {
  std::vector<std::string> out;
  ::DIR* dir = ::opendir(History::DIR().c_str());
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name.size() == 14 && name.ends_with(".csv") && isDay(name.substr(0, 10)))
      out.emplace_back(name.substr(0, 10));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

std::vector<std::string> tracks(const Rows& rows) {
  std::vector<std::string> out;
  const auto names = rows.names();
  const auto col = std::find(names.begin(), names.end(), "File");
  if (col == names.end()) return out;
  const size_t c = static_cast<size_t>(col - names.begin());
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string_view f = rows.value(i, c);
    if (f.empty() || std::find(out.begin(), out.end(), f) != out.end()) continue;
    out.emplace_back(f);
  }
  return out;
}

std::string record(std::string_view tag, std::string_view payload) {
  std::string out(tag.substr(0, 4));
  const auto len = static_cast<uint32_t>(payload.size());
  out += static_cast<char>(len >> 24);
  out += static_cast<char>(len >> 16);
  out += static_cast<char>(len >> 8);
  out += static_cast<char>(len);
  out += payload;
  return out;
}

std::optional<size_t> headerEnd(std::string_view crate) {
  const uint64_t n = crate.size();
  uint64_t at = 0;  // 64 bits: a length near 2^32 must end the scan, not wrap it
  while (at + 8 <= n) {
    if (crate.substr(static_cast<size_t>(at), 4) == "otrk") break;
    const auto* p = reinterpret_cast<const unsigned char*>(crate.data() + at + 4);
    const uint64_t len = (uint64_t{p[0]} << 24) | (uint64_t{p[1]} << 16) | (uint64_t{p[2]} << 8) | p[3];
    at += 8 + len;
  }
  if (at >= 1 && at <= n) return static_cast<size_t>(at);
  return std::nullopt;
}

std::string label(std::string_view day) {
  static constexpr const char* WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sept", "Oct", "Nov", "Dec"};
  std::chrono::year_month_day d;
  if (auto parsed = dateOf(day)) {
    d = *parsed;
  } else {
    const std::tm tm = local(nowMs()).tm;
    d = std::chrono::year_month_day{std::chrono::year(tm.tm_year + 1900),
                                    std::chrono::month(unsigned(tm.tm_mon + 1)),
                                    std::chrono::day(unsigned(tm.tm_mday))};
  }
  const std::chrono::weekday wd{std::chrono::sys_days(d)};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %u %s %04d", WEEKDAYS[wd.c_encoding()], unsigned(d.day()),
                MONTHS[unsigned(d.month()) - 1], int(d.year()));
  std::string out = buf;
  std::erase(out, ',');
  return out;
}

JS crate(std::string_view day, bool seratoRunning, const Log& log) {
  std::string unread;
  auto text = readBytes(day, &unread);
  if (!unread.empty()) {
    if (log) log("история: крейт не записан — день " + std::string(day) + " не прочитан");
    return JS(JS::Object{{"ok", false}, {"error", unread}});
  }
  const std::vector<std::string> files = tracks(text ? parse(std::move(*text)) : Rows());
  if (files.empty()) return JS(JS::Object{{"error", "empty"}});
  const std::string name = label(day);
  const std::string folder = Library::ROOT() + "Subcrates/";

  std::string bytes = record("vrsn", utf16be("1.0/Serato ScratchLive Crate"));
  std::vector<std::string> listed;
  if (::DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view n = e->d_name;
      if (n.ends_with(".crate") && !n.starts_with("MAROVEK History")) listed.emplace_back(n);
    }
    ::closedir(dir);
  }
  if (!listed.empty()) {
    const std::string& sample = *std::min_element(listed.begin(), listed.end());
    if (auto got = Library::readFile(folder + sample))
      if (auto end = headerEnd(*got)) bytes = got->substr(0, *end);
  }
  for (const std::string& f : files) {
    const std::string_view path = std::string_view(f).starts_with('/') ? std::string_view(f).substr(1) : f;
    bytes += record("otrk", record("ptrk", utf16be(path)));
  }

  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), ec);
  bool written = false;
  if (!ec) {
    written = AtomicFile::write(folder + "MAROVEK History%%" + name + ".crate", bytes,
                                std::nullopt, &ec);
  }
  if (!written) {
    if (!ec) ec = std::make_error_code(std::errc::io_error);
    if (log) log("история: крейт не записан (" + ec.message() + ")");
    return JS(JS::Object{{"error", "write"}});
  }
  if (log)
    log("история: крейт «MAROVEK History / " + name + "» — " + std::to_string(files.size()) +
        " треков");
  return JS(JS::Object{{"ok", true},
                       {"crate", name},
                       {"tracks", files.size()},
                       {"restart", seratoRunning}});
}

}  // namespace marovek::History

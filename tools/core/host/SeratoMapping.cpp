// The system's mapping merged into Serato's live mapping file, with the user's consent.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/Clock.h"
#include "platform/Preferences.h"
#include "platform/Text.h"
#include "shared/AtomicFile.h"
#include "shared/SettingsFile.h"
#include "shared/Support.h"
#include "tools/core/host/SeratoHost.h"

namespace marovek {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view CONTROL = "<control";
constexpr std::string_view END_CONTROL = "</control>";
constexpr size_t MAX_BACKUPS = 10;

bool wordByte(char c) {
  auto u = static_cast<unsigned char>(c);
  // Bytes of other scripts count as letters: "<control" must end at a plain boundary.
  return std::isalnum(u) || c == '_' || u >= 0x80;
}

// The decimal number of a whole ASCII digit run; none when it does not fit.
std::optional<int> digits(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

size_t digitRun(std::string_view s, size_t from) {
  size_t i = from;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i - from;
}

// `"<digits>"` right after `pos`: the digits, or none.
std::optional<std::string_view> quotedDigits(std::string_view s, size_t pos) {
  if (pos >= s.size() || s[pos] != '"') return std::nullopt;
  size_t n = digitRun(s, pos + 1);
  // The closing quote must follow the digits at once: a quoted 12 gives 12, while empty quotes,
  // 12a or a text that ends after the digits give none.
  if (n == 0 || pos + 1 + n >= s.size() || s[pos + 1 + n] != '"') return std::nullopt;
  return s.substr(pos + 1, n);
}

std::string_view trimXml(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

struct Stat {
  double mtime = 0;
  std::string signature;  // "" when the attributes cannot be read
  mode_t mode = 0;
  bool exists = false;
};

Stat statOf(const std::string& path) {
  Stat out;
  struct stat st {};
  // A path that cannot be examined keeps the defaults. Its empty signature is still a value, so
  // callers can remember that state and tell it from never having looked.
  if (::stat(path.c_str(), &st) != 0) return out;
  out.exists = true;
  out.mode = st.st_mode & 07777;
  out.mtime =
      static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  // Nanoseconds too: two writes of one size within a second must differ.
  out.signature = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
                  ":" + std::to_string(st.st_size);
  return out;
}

enum class Read { ok, missing, failed };

// A whole file as UTF-8. `why` tells a failure.
Read readUtf8(const std::string& path, std::string& out, std::string& why) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only an absent path is missing; a refusal such as EACCES is a failure, because syncMapping()
    // treats missing as empty and would write over the file.
    if (errno == ENOENT || errno == ENOTDIR) return Read::missing;
    why = std::strerror(errno);
    return Read::failed;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
    ::close(fd);
    return Read::failed;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      ::close(fd);
      out.clear();
      return Read::failed;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (sanitizeUtf8(out) != out) {
    out.clear();
    why = "not UTF-8";
    return Read::failed;
  }
  return Read::ok;
}

std::string utcStamp(const char* format) {
  std::time_t t = static_cast<std::time_t>(nowMs() / 1000);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

}  // namespace

// Finds each whole control element, from its opening tag to the first closing tag after it, in
// document order. The views point into doc, which must outlive them. An element without an end
// stops the scan; the ones found before it are still returned.
std::vector<std::string_view> SeratoHost::controls(std::string_view doc) {
  std::vector<std::string_view> out;
  size_t from = 0;
  while (true) {
    size_t p = doc.find(CONTROL, from);
    if (p == std::string_view::npos) break;
    size_t after = p + CONTROL.size();
    if (after < doc.size() && wordByte(doc[after])) {
      // A longer tag name such as "<controls" only shares the beginning, so the search goes on one
      // byte later.
      from = p + 1;
      continue;
    }
    size_t gt = doc.find('>', after);
    if (gt == std::string_view::npos) break;
    size_t end = doc.find(END_CONTROL, gt + 1);
    if (end == std::string_view::npos) break;
    end += END_CONTROL.size();
    out.push_back(doc.substr(p, end - p));
    from = end;
  }
  return out;
}

std::optional<int> SeratoHost::channel(std::string_view control) {
  constexpr std::string_view key = "channel=";
  // An occurrence without quoted digits is passed over, but the first one with them decides: a
  // number too big for int gives none at once.
  for (size_t p = control.find(key); p != std::string_view::npos; p = control.find(key, p + 1))
    if (auto d = quotedDigits(control, p + key.size())) return digits(*d);
  return std::nullopt;
}

// Rebuilds the file from the controls of doc whose channel is not in OUR_CHANNELS, followed by the
// controls of ours. With five controls in doc, two of them on our channels, theirs is 3 and
// conflicts 2. As long as the controls of ours all use those channels, merging the result again
// gives the same text, which is what lets installed() recognise it.
SeratoHost::Merge SeratoHost::mergeInto(std::string_view doc, std::string_view ours) {
  auto mine = controls(doc);
  std::vector<std::string_view> keep;
  for (auto c : mine) {
    auto ch = channel(c);
    if (!OUR_CHANNELS().contains(ch.value_or(-1))) keep.push_back(c);
  }
  const int theirs = static_cast<int>(keep.size());
  const int conflicts = static_cast<int>(mine.size() - keep.size());
  if (keep.empty()) return {std::string(ours), 0, conflicts};
  // Only the head of ours is used here; whatever doc holds outside its control elements is not
  // carried over.
  std::string xml(ours.substr(0, ours.find(CONTROL)));
  auto add = [&](std::string_view c, bool first) {
    if (!first) xml += '\n';
    xml += "    ";
    xml += trimXml(c);
  };
  bool first = true;
  for (auto c : keep) add(c, std::exchange(first, false));
  for (auto c : controls(ours)) add(c, std::exchange(first, false));
  xml += "\n</midi>\n";
  return {std::move(xml), theirs, conflicts};
}

// Compares the file with what merging it would give. The answer is cached by signature, so an
// unchanged file is not read again.
bool SeratoHost::installed() {
  const Stat st = statOf(AUTO_SAVE());
  if (autoSeen && *autoSeen == st.signature) return autoSame;
  // Noted before the read, so a file that cannot be read is answered with false until its
  // signature changes or allowMapping() clears autoSeen.
  autoSeen = st.signature;
  std::string content, why;
  if (readUtf8(AUTO_SAVE(), content, why) != Read::ok) {
    autoSame = false;
    return false;
  }
  Merge m = merged(content);
  autoSame = content == m.xml;
  // In a file that already equals its merge, the controls on our channels are our own, so they are
  // not reported as conflicts.
  mapInfo = {m.theirs, autoSame ? 0 : m.conflicts};
  return autoSame;
}

// Returns text only for an error; none means either success or nothing to do. The write needs
// consent, the mapping folder, Serato not running and, for a non-empty file, a backup first.
std::optional<std::string> SeratoHost::syncMapping() {
  if (!consent || installed()) return std::nullopt;
  // Without Serato's mapping folder there is no Serato to install into.
  std::error_code ec;
  if (!fs::is_directory(XML_DIR(), ec)) return std::nullopt;
  const Stat st = statOf(AUTO_SAVE());
  // A write that failed is tried again only once the file changed (or consent was given).
  if (failed.write && *failed.write == st.signature) return std::nullopt;
  std::string s, why;
  Read r = readUtf8(AUTO_SAVE(), s, why);
  if (r == Read::failed) {
    // Only a missing file counts as empty; the user's unreadable file is left alone.
    if (!failed.unread || *failed.unread != st.signature)
      logLine("маппинг: AUTO_SAVE.xml не прочитан (" + why + ") — оставляю как есть");
    failed.unread = st.signature;
    return "AUTO_SAVE.xml could not be read (" + why + ")";
  }
  // Nothing is recorded as failed here, so a later call, made after Serato has quit, goes on to
  // the write.
  if (running()) return std::nullopt;
  Merge m = merged(s);
  // The user's bindings are replaced only once their dated copy is on disk.
  if (!s.empty()) {
    if (auto error = backup(s)) {
      failed.write = st.signature;
      logLine("маппинг: не записан — резерв AUTO_SAVE.xml не сохранён");
      return "the backup of AUTO_SAVE.xml could not be saved (" + *error + ")";
    }
  }
  std::error_code werr;
  std::optional<mode_t> mode;
  if (st.exists) mode = st.mode;
  if (!AtomicFile::write(AUTO_SAVE(), m.xml, mode, &werr)) {
    failed.write = st.signature;
    logLine("маппинг: не записан (" + werr.message() + ")");
    return werr.message();
  }
  // autoSeen still holds the old signature, so the next installed() reads the new file and
  // compares it afresh.
  failed.write.reset();
  (void)Preferences("com.serato.seratodj")
      .set("midi_preset_loaded_id", {std::string(MAPPING_NAME)});
  std::string line = "маппинг «KQ iPhone» положен в Serato";
  if (m.theirs >= 1) line += " вместе с " + std::to_string(m.theirs) + " привязками пользователя";
  if (m.conflicts >= 1)
    line += " (" + std::to_string(m.conflicts) + " привязок на наших каналах 9, 11–15 заменены)";
  line += " — подхватится при запуске";
  logLine(line);
  return std::nullopt;
}

std::optional<std::string> SeratoHost::backup(const std::string& old) {
  auto fail = [this](const std::error_code& ec) -> std::optional<std::string> {
    logLine("маппинг: резерв не сохранён (" + ec.message() + ")");
    return ec.message();
  };
  const std::string dir = BACKUP_DIR();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec);
  // For our copies, order by name is order by age, as their stamps run from year to second in
  // fixed widths.
  auto list = [&](std::vector<std::string>& names) {
    names.clear();
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string n = it->path().filename().string();
      if (n.ends_with(".xml")) names.push_back(std::move(n));
    }
    std::sort(names.begin(), names.end());
    return !ec;
  };
  std::vector<std::string> names;
  if (!list(names)) return fail(ec);
  // The same text as the newest copy is kept already: repeated failures must not push the
  // older copies out.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!it->starts_with("AUTO_SAVE ")) continue;
    std::string newest, why;
    if (readUtf8(dir + *it, newest, why) == Read::ok && newest == old) return std::nullopt;
    break;
  }
  const std::string name = "AUTO_SAVE " + utcStamp("%Y-%m-%d-%H-%M-%S") + ".xml";
  if (!AtomicFile::write(dir + name, old, std::nullopt, &ec)) return fail(ec);
  // The copy is on disk; trimming the old ones may fail without harm.
  if (!list(names)) return std::nullopt;
  // Adding on the left avoids the unsigned wrap that size minus MAX_BACKUPS would have with few
  // files. With 12 names, i takes 0 and 1, so the first two in order go and ten stay.
  for (size_t i = 0; i + MAX_BACKUPS < names.size(); ++i) {
    std::error_code rm;
    fs::remove(dir + names[i], rm);
  }
  return std::nullopt;
}

std::optional<std::string> SeratoHost::allowMapping() {
  // Consent that is not on disk would be forgotten at the next start: it is not taken.
  std::string error;
  if (!SettingsFile::write(CONSENT_FILE(), utcStamp("%Y-%m-%dT%H:%M:%SZ"), &error)) {
    logLine("маппинг: согласие не сохранено (" + error + ")");
    return error;
  }
  consent = true;
  // Consent starts afresh: without these resets, an earlier failed write on an unchanged file
  // would make syncMapping() return without trying.
  autoSeen.reset();
  failed.write.reset();
  failed.unread.reset();
  return syncMapping();
}

// The distinct channels named in the mapping file, ascending: controls on 3, 1 and 3 give 1 and 3.
// A missing or unreadable file gives the last known list. The cache is renewed only after a good
// read, so a failed one is tried again on the next call.
std::vector<int> SeratoHost::seratoListens() {
  const Stat st = statOf(AUTO_SAVE());
  if (!st.exists) return listenCache.ch;
  if (st.mtime == listenCache.t) return listenCache.ch;
  std::string text, why;
  if (readUtf8(AUTO_SAVE(), text, why) != Read::ok) return listenCache.ch;
  // Matches only tags written exactly so, with channel as the first attribute, unlike channel(),
  // which looks through the whole element.
  constexpr std::string_view key = "<control channel=";
  std::set<int> found;
  for (size_t p = text.find(key); p != std::string::npos; p = text.find(key, p + 1))
    if (auto d = quotedDigits(text, p + key.size()))
      if (auto v = digits(*d)) found.insert(*v);
  listenCache = {st.mtime, std::vector<int>(found.begin(), found.end())};
  return listenCache.ch;
}

}  // namespace marovek

// Serato's newest log, read a little at a time while Serato runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/Clock.h"
#include "platform/Text.h"
#include "shared/JS.h"
#include "shared/SettingsFile.h"
#include "shared/Support.h"
#include "tools/core/Core.h"
#include "tools/core/host/SeratoHost.h"
#include "tools/core/host/SeratoLog.h"

namespace marovek {

namespace fs = std::filesystem;

namespace {

constexpr size_t CHUNK = 1 << 20;

// The ".log" names of the folder in listing order; none when it cannot be listed.
std::optional<std::vector<std::string>> logNames(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.ends_with(".log")) names.push_back(std::move(n));
  }
  if (ec) return std::nullopt;
  return names;
}

}  // namespace

double SeratoHost::logTime(std::string_view line) { return SeratoLog::logTime(line); }

void SeratoHost::readLog() {
  if (!wasRunning) return;
  const std::string dir = LOGS();
  auto names = logNames(dir);
  if (!names || names->empty()) return;
  std::string newest;
  struct timespec best {};
  bool have = false;
  for (const auto& n : *names) {
    struct stat st {};
    struct timespec t {};  // unreadable: the distant past
    if (::stat((dir + n).c_str(), &st) == 0) t = st.st_mtim;
    if (!have || t.tv_sec > best.tv_sec || (t.tv_sec == best.tv_sec && t.tv_nsec > best.tv_nsec)) {
      newest = n;
      best = t;
      have = true;
    }
  }
  auto startOver = [this](const std::string& name) {
    slog = {name, 0};
    otherRemotes.clear();
    core_->otherRemotes.clear();
    audioHangAt = 0;
    ourPortAt = 0;
    midiOpen = false;
  };
  if (newest != slog.file) startOver(newest);
  int fd = ::open((dir + newest).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // A file cut shorter than what was read is a new log under the old name.
  if (size < slog.offset) startOver(newest);
  if (slog.offset >= size) {
    ::close(fd);
    return;
  }
  const size_t want = static_cast<size_t>(std::min<uint64_t>(size - slog.offset, CHUNK));
  // Not zeroed first: the bytes are read over at once.
  auto buf = std::make_unique_for_overwrite<char[]>(want);
  ssize_t got = ::pread(fd, buf.get(), want, static_cast<off_t>(slog.offset));
  ::close(fd);
  std::string_view chunk(buf.get(), got > 0 ? static_cast<size_t>(got) : 0);
  const size_t take = SeratoLog::takeable(chunk, chunk.size() == CHUNK);
  slog.offset += take;
  bool added = false;
  const size_t remotes = otherRemotes.size();
  SeratoLog::candidates(chunk.substr(0, take),
                        [&](std::string_view piece) { examine(piece, added); });
  if (otherRemotes.size() != remotes) core_->otherRemotes = otherRemotes;
  if (added) saveHardware();
}

void SeratoHost::examine(std::string_view piece, bool& hardwareAdded) {
  SeratoLog::Line l = SeratoLog::examine(piece);
  if (l.pair && *l.pair != "tarnwick-helper" &&
      std::find(otherRemotes.begin(), otherRemotes.end(), *l.pair) == otherRemotes.end()) {
    otherRemotes.push_back(*l.pair);  // handed to the core once the chunk is read
    logLine("ВНИМАНИЕ: к Serato подключён ещё один Remote-клиент «" + *l.pair +
            "» — два клиента могут уронить Serato");
    dirtyDecks();
  }
  if (l.hangMs && *l.hangMs >= 5000) audioHangAt = std::max(audioHangAt, logTime(piece));
  if (l.hardware && std::find(hardware.begin(), hardware.end(), *l.hardware) == hardware.end()) {
    hardware.push_back(*l.hardware);
    hardwareAdded = true;
  }
  // Every activation is passed on, the same input's too: Serato opening it again (the DJ picked
  // it once more) is when an input that could not be opened is tried again.
  if (l.input) {
    seratoInput = *l.input;
    if (core_->onSeratoInput) core_->onSeratoInput(seratoInput);
  }
  if (l.ourPort && ourPortAt == 0) ourPortAt = nowMs();
  if (l.midiConnected) midiOpen = true;
  if (l.invalidAci) invalidAci.insert(*l.invalidAci);
}

void SeratoHost::scanHardware() {
  auto names = logNames(LOGS());
  if (!names) return;
  std::sort(names->begin(), names->end());
  size_t from = names->size() > 10 ? names->size() - 10 : 0;
  for (size_t i = from; i < names->size(); ++i) {
    std::ifstream in(LOGS() + (*names)[i], std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    if (in.bad() || sanitizeUtf8(s) != s) continue;  // not readable as UTF-8
    SeratoLog::hardwareNames(s, [&](std::string name) {
      if (std::find(hardware.begin(), hardware.end(), name) == hardware.end())
        hardware.push_back(std::move(name));
    });
  }
  saveHardware();
}

void SeratoHost::saveHardware() {
  readListAgain(Support::dir() + "/serato-hardware.json", hardware);
  JS::Array list;
  for (const auto& h : hardware) list.emplace_back(h);
  std::string error;
  if (!SettingsFile::write(Support::dir() + "/serato-hardware.json", JS(std::move(list)).text(),
                           &error))
    logLine("не сохранил serato-hardware.json (" + error + ")");
}

}  // namespace marovek

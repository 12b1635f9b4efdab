#include "tools/media/PcmDecoder.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/Process.h"
#include "platform/Spawn.h"
#include "tools/media/MediaError.h"
#include "tools/media/WavData.h"

namespace marovek {
namespace {

std::mutex settingsLock;
ConverterSettings settings;

// Bounds the decodes in flight: each holds a converter process and a whole track in memory.
class Slots {
 public:
  void acquire(int limit) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return busy_ < std::max(limit, 1); });
    ++busy_;
  }
  void release() {
    {
      std::lock_guard lock(m_);
      --busy_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int busy_ = 0;
};
Slots slots;

struct SlotGuard {
  explicit SlotGuard(int limit) { slots.acquire(limit); }
  ~SlotGuard() { slots.release(); }
};

// A private folder (0700) for the converter's output, removed with everything in it on every
// way out.
class TempFolder {
 public:
  TempFolder() {
    const char* env = std::getenv("TMPDIR");
    std::string base = env && *env ? env : "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string tmpl = base + "/kq-media-" + std::to_string(::getpid()) + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), tmpl);
    path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs the converter with its output on the null device and waits for it at most the time-out.
// Returns the exit status (a signal's number when one ended it).
int runConverter(const std::string& program, const std::vector<std::string>& args,
                 double timeoutSeconds) {
  Spawn::Options o;
  o.open(0, "/dev/null", O_RDONLY).open(1, "/dev/null", O_WRONLY).open(2, "/dev/null", O_WRONLY);
  const pid_t pid = Spawn::start(program, args, o);
  if (pid < 0) throw std::system_error(errno, std::generic_category(), program);
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(std::max(timeoutSeconds, 0.0)));
  const std::optional<ExitStatus> st = Process::wait(pid, limit);
  if (!st) {
    ::kill(pid, SIGKILL);
    Process::wait(pid);
    throw MediaError("afconvert: таймаут");
  }
  return st->signal != 0 ? st->signal : st->code;
}

}  // namespace

void setConverterSettings(const ConverterSettings& s) {
  std::lock_guard lock(settingsLock);
  settings = s;
}

ConverterSettings converterSettings() {
  std::lock_guard lock(settingsLock);
  return settings;
}

namespace {

// Runs the converter into a private folder and opens its WAV for `use`; the folder goes with
// everything in it on every way out.
void decode(const std::string& path, int channels, int rate,
            const std::function<void(WavData&)>& use) {
  const ConverterSettings s = converterSettings();
  SlotGuard slot(s.maxParallel);
  TempFolder folder;
  const std::string out = folder.path() + "/pcm.wav";
  // The input goes through the file protocol only, so that a name can never be read as an
  // option, a URL or another protocol. The size cap stops the converter from filling the disk
  // with a decode that would then be refused.
  const std::string input = "file:" + std::filesystem::absolute(path).string();
  const std::size_t cap = s.maxPcmBytes + 4096;
  std::vector<std::string> args = {"-nostdin",
                                   "-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-protocol_whitelist",
                                   "file",
                                   "-i",
                                   input,
                                   "-map",
                                   "0:a:0",
                                   "-map_metadata",
                                   "-1",
                                   "-c:a",
                                   "pcm_s16le",
                                   "-ac",
                                   std::to_string(channels),
                                   "-ar",
                                   std::to_string(rate),
                                   "-fs",
                                   std::to_string(cap)};
  // A mono source fills both channels at full level, as players show it; the converter's own
  // up-mix would lower it by 3 dB. Stereo passes unchanged.
  if (channels == 2) args.insert(args.end(), {"-af", "pan=stereo|FL=FL+FC|FR=FR+FC"});
  args.insert(args.end(), {"-f", "wav", "-y", "file:" + out});
  const int status = runConverter(s.program, args, s.timeoutSeconds);
  if (status != 0) throw MediaError("afconvert: код " + std::to_string(status));
  std::error_code ec;
  const auto size = std::filesystem::file_size(out, ec);
  if (!ec && size >= cap) throw MediaError("файл слишком длинный для декодирования");
  WavData wav(out, s.maxPcmBytes);
  use(wav);
}

}  // namespace

std::vector<int16_t> decodePCM(const std::string& path, int channels, int rate) {
  std::vector<int16_t> pcm;
  decode(path, channels, rate, [&](WavData& wav) { pcm = wav.read(); });
  return pcm;
}

void withDecodedPCM(const std::string& path, int channels, int rate,
                    const std::function<void(std::span<const int16_t>)>& use) {
  decode(path, channels, rate, [&](WavData& wav) { use(wav.map()); });
}

}  // namespace marovek

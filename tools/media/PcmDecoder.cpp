#include "tools/media/PcmDecoder.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "tools/media/MediaError.h"
#include "tools/media/WavData.h"

extern char** environ;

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

// Runs the converter with its output on the null device, in a process group of its own so
// that a time-out ends everything it started. Returns the exit status (a signal's number when
// it was killed by one).
int runConverter(const std::vector<std::string>& args, double timeoutSeconds) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The media program's channel and the core's sockets must not leak into the converter.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  int err = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) throw std::system_error(err, std::generic_category(), args[0]);

  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeoutSeconds));
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category());
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      throw MediaError("afconvert: таймаут");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return status;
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

std::vector<int16_t> decodePCM(const std::string& path, int channels, int rate) {
  const ConverterSettings s = converterSettings();
  SlotGuard slot(s.maxParallel);
  TempFolder folder;
  const std::string out = folder.path() + "/pcm.wav";
  // The input goes through the file protocol only, so that a name can never be read as an
  // option, a URL or another protocol. The size cap stops the converter from filling the disk
  // with a decode that would then be refused.
  const std::string input = "file:" + std::filesystem::absolute(path).string();
  const std::size_t cap = s.maxPcmBytes + 4096;
  const std::vector<std::string> args = {s.program,
                                         "-nostdin",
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
                                         std::to_string(cap),
                                         "-f",
                                         "wav",
                                         "-y",
                                         "file:" + out};
  const int status = runConverter(args, s.timeoutSeconds);
  if (status != 0) throw MediaError("afconvert: код " + std::to_string(status));
  std::error_code ec;
  const auto size = std::filesystem::file_size(out, ec);
  if (!ec && size >= cap) throw MediaError("файл слишком длинный для декодирования");
  return readWavData(out, s.maxPcmBytes);
}

}  // namespace marovek

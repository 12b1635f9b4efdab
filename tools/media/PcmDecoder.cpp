#include "tools/media/PcmDecoder.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/Process.h"
#include "platform/Spawn.h"
#include "tools/media/AudioDecoder.h"
#include "tools/media/CallLane.h"
#include "tools/media/MediaError.h"
#include "tools/media/WavData.h"

#if defined(__SANITIZE_ADDRESS__)
#define MAROVEK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MAROVEK_ASAN 1
#endif
#endif
#ifdef MAROVEK_ASAN
// Sanitizer builds: the decoding module's libraries bring more thread-local blocks than the
// thread vectors have room for; the leak checker's tracking of those blocks then reads a resized
// vector as blocks and crashes at exit. Every process that decodes links this file.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif

namespace marovek {
namespace {

std::mutex settingsLock;
ConverterSettings settings;

// Bounds the decodes in flight: each holds a decoder (or a converter process) and the audio on
// its way to the caller. Callers get free slots in the order they came.
class Slots {
 public:
  // False when none came free by the deadline.
  bool acquire(int limit, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(m_);
    const uint64_t ticket = next_++;
    waiting_.push_back(ticket);
    const bool got = cv_.wait_until(
        lock, deadline, [&] { return busy_ < std::max(limit, 1) && waiting_.front() == ticket; });
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
    if (got) ++busy_;
    // The next in line may go now (or, after a time-out, move up).
    cv_.notify_all();
    return got;
  }
  void release() {
    {
      std::lock_guard lock(m_);
      --busy_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int busy_ = 0;
  uint64_t next_ = 0;
  std::deque<uint64_t> waiting_;
};
Slots slots;

// In-process decodes that outlived their call, stuck in one library call (a read that blocks,
// say): a thread cannot be stopped as a process can. While as many are stuck as decodes may run
// at once, decodes go to the converter program, whose process the time-out ends.
std::atomic<int> stuckDecodes{0};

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

// The converter's process: killed and reaped on every way out that did not reap it.
class Converter {
 public:
  Converter(const std::string& program, const std::vector<std::string>& args) {
    Spawn::Options o;
    o.open(0, "/dev/null", O_RDONLY).open(1, "/dev/null", O_WRONLY).open(2, "/dev/null", O_WRONLY);
    pid_ = Spawn::start(program, args, o);
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), program);
    pidfd_ = int(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ < 0) {
      const int e = errno;
      kill();
      throw std::system_error(e, std::generic_category(), "pidfd_open");
    }
  }
  ~Converter() {
    if (!reaped_) kill();
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Readable once the process has ended.
  int fd() const { return pidfd_; }
  // After fd() turned readable: the exit status (a signal's number when one ended it).
  int reap() {
    reaped_ = true;
    const ExitStatus st = Process::reap(pidfd_);
    return st.signal != 0 ? st.signal : st.code;
  }
  void kill() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    Process::wait(pid_);
    reaped_ = true;
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
};

// A FIFO's read end, opened before the converter starts so that its opening for writing never
// blocks; closed on every way out.
class FifoReader {
 public:
  explicit FifoReader(const std::string& path) {
    if (::mkfifo(path.c_str(), 0600) != 0)
      throw std::system_error(errno, std::generic_category(), path);
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), path);
    // A larger pipe means fewer wake-ups; the default works too.
    ::fcntl(fd_, F_SETPIPE_SZ, 1 << 20);
  }
  ~FifoReader() { close(); }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace

void setConverterSettings(const ConverterSettings& s) {
  std::lock_guard lock(settingsLock);
  settings = s;
}

ConverterSettings converterSettings() {
  std::lock_guard lock(settingsLock);
  return settings;
}

std::chrono::steady_clock::duration decodeTimeout() {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(converterSettings().timeoutSeconds, 0.0)));
}

namespace {

// The input goes through the file protocol only, so that a name can never be read as an option,
// a URL or another protocol.
std::string inputUrl(const std::string& path) {
  return "file:" + std::filesystem::absolute(path).string();
}

std::vector<std::string> converterArgs(const std::string& path, int channels, int rate,
                                       const std::string& out) {
  const std::string input = inputUrl(path);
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
                                   std::to_string(rate)};
  if (channels == 2) args.insert(args.end(), {"-af", audio_decoder::STEREO_FILTER});
  // Into a FIFO the converter would write every packet (some 4.6 KB) at once by itself: its
  // own buffer's larger writes wake the reader several times less often.
  args.insert(args.end(), {"-flush_packets", "0", "-f", "wav", "-y", "file:" + out});
  return args;
}

}  // namespace

namespace {

using Deadline = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;
constexpr const char* TIMED_OUT = DECODE_TIMED_OUT;
// How long past the time-out a caller waits for its slot: a decode that holds one ends a little
// after its deadline (the converter killed and reaped, or the stuck call left behind).
constexpr auto SLOT_GRACE = std::chrono::seconds(2);
// The converter's status for input it cannot open or read.
constexpr int UNREADABLE = 1;

// The converter program writes its WAV into a FIFO in a private folder, and the samples are
// handed on while it is still decoding. The time-out bounds the whole run, reading included.
void runConverter(const std::string& path, int channels, int rate, const PcmSink& sink,
                  const ConverterSettings& s, Deadline deadline) {
  TempFolder folder;
  const std::string out = folder.path() + "/pcm.wav";
  FifoReader fifo(out);
  Converter converter(s.program, converterArgs(path, channels, rate, out));
  if (sink.started) sink.started();
  // The samples go on as they come: what is kept, and bounded, is the sink's business.
  WavStream wav(std::numeric_limits<std::size_t>::max());
  const auto& take = sink.take;
  std::vector<uint8_t> buffer(1 << 18);
  std::optional<int> status;
  bool opened = false;  // the converter opened its output (and has closed it again)
  // Reads what the FIFO holds; false at its end.
  auto drain = [&] {
    for (;;) {
      const ssize_t n = ::read(fifo.fd(), buffer.data(), buffer.size());
      if (n > 0) {
        opened = true;
        wav.add(std::span<const uint8_t>(buffer.data(), std::size_t(n)), take);
      } else if (n == 0) {
        return false;
      } else if (errno != EINTR) {
        if (errno == EAGAIN) return true;
        throw std::system_error(errno, std::generic_category(), out);
      }
    }
  };
  bool reading = true;
  // Once the FIFO has ended, `ended` runs while the converter exits, which takes a while.
  bool endedRun = false;
  std::exception_ptr endedError;
  while (reading || !status) {
    if (!reading && !endedRun && opened && wav.complete()) {
      endedRun = true;
      if (sink.ended) {
        try {
          sink.ended();
        } catch (...) {
          endedError = std::current_exception();
        }
      }
      continue;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      converter.kill();
      throw MediaError(TIMED_OUT);
    }
    pollfd p[2] = {{reading ? fifo.fd() : -1, POLLIN, 0},
                   {status ? -1 : converter.fd(), POLLIN, 0}};
    if (::poll(p, 2, int(std::min<long long>(left.count(), 1000))) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      // Hang-up comes only after a writer has come and gone.
      if (p[0].revents & POLLHUP) opened = true;
      reading = drain();
    }
    if (p[1].revents & POLLIN) {
      status = converter.reap();
      // Never opened for writing, the FIFO has no end to wait for; what a writer left is read.
      if (reading) {
        pollfd q{fifo.fd(), POLLIN, 0};
        if (::poll(&q, 1, 0) > 0) {
          if (q.revents & POLLHUP) opened = true;
          reading = drain();
        }
        if (!opened) reading = false;
      }
    }
  }
  fifo.close();
  if (*status != 0) throw MediaError("afconvert: код " + std::to_string(*status));
  if (!opened) throw std::system_error(ENOENT, std::generic_category(), out);
  wav.finish();
  if (endedError) std::rethrow_exception(endedError);
  if (!endedRun && sink.ended) sink.ended();
}

// The decoding module, loaded once per place: the one named in the settings, else from the
// program's own folder, where the bundle carries it, else from where the build put it (tests
// and benchmarks run from elsewhere). None when it cannot be loaded.
audio_decoder::Decode decoderModule(const std::string& named) {
  static std::mutex lock;
  static std::map<std::string, audio_decoder::Decode> loaded;
  std::lock_guard guard(lock);
  if (auto it = loaded.find(named); it != loaded.end()) return it->second;
  std::vector<std::string> places;
  if (!named.empty()) {
    places.push_back(named);
  } else {
    std::error_code ec;
    const auto exe = std::filesystem::canonical("/proc/self/exe", ec);
    if (!ec) places.push_back((exe.parent_path() / audio_decoder::MODULE).string());
    places.emplace_back(MAROVEK_AUDIO_DECODER);
  }
  audio_decoder::Decode decode = nullptr;
  for (const auto& place : places) {
    if (void* h = ::dlopen(place.c_str(), RTLD_LAZY | RTLD_LOCAL)) {
      decode = reinterpret_cast<audio_decoder::Decode>(::dlsym(h, audio_decoder::ENTRY));
      if (decode) break;
    }
  }
  return loaded[named] = decode;
}

// Samples passed from the decoding thread to the one that feeds the sink, in large pieces.
class Handoff {
 public:
  // Thrown to the decoder: the feeding side stopped, or the deadline passed while it waited.
  struct Stopped {};
  explicit Handoff(Deadline deadline) : deadline_(deadline) {}

  // Decoding side.
  void put(std::span<const int16_t> samples) {
    while (!samples.empty()) {
      if (piece_.empty()) piece_.reserve(PIECE);
      const std::size_t n = std::min(PIECE - piece_.size(), samples.size());
      piece_.insert(piece_.end(), samples.begin(), samples.begin() + std::ptrdiff_t(n));
      samples = samples.subspan(n);
      if (piece_.size() == PIECE) push();
    }
  }
  // The decode is over (its outcome is read after join); what is left goes without waiting.
  // True when the caller had already left it running.
  bool end() {
    std::lock_guard lock(m_);
    if (!stopped_ && !piece_.empty()) queue_.push_back(std::move(piece_));
    ended_ = true;
    cv_.notify_all();
    return abandoned_;
  }

  // Feeding side: the next piece, or false at the end. A decode that has neither given a piece
  // nor ended by the deadline (one library call can outlast it) has timed out.
  bool next(std::vector<int16_t>& piece) {
    std::unique_lock lock(m_);
    if (!cv_.wait_until(lock, deadline_, [&] { return !queue_.empty() || ended_; }))
      throw MediaError(TIMED_OUT);
    if (queue_.empty()) return false;
    piece = std::move(queue_.front());
    queue_.pop_front();
    cv_.notify_all();
    return true;
  }
  void stop() {
    std::lock_guard lock(m_);
    stopped_ = true;
    cv_.notify_all();
  }
  // Whether the decoding side has ended by `until`; when it has not, it is left running
  // (abandoned) from then on.
  bool endedOrAbandon(Deadline until) {
    std::unique_lock lock(m_);
    if (cv_.wait_until(lock, until, [&] { return ended_; })) return true;
    abandoned_ = true;
    return false;
  }

 private:
  // A piece is one analysis segment of stereo audio; 8 of them (1 MB) may wait, what the
  // converter's pipe held.
  static constexpr std::size_t PIECE = std::size_t(1) << 16;  // samples
  static constexpr std::size_t DEPTH = 8;
  Deadline deadline_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::vector<int16_t>> queue_;
  std::vector<int16_t> piece_;
  bool ended_ = false, stopped_ = false, abandoned_ = false;

  void push() {
    std::unique_lock lock(m_);
    // A sink that holds the decode up past the deadline ends it as a time-out.
    if (!cv_.wait_until(lock, deadline_, [&] { return stopped_ || queue_.size() < DEPTH; }))
      throw Stopped{};
    if (stopped_) throw Stopped{};
    queue_.push_back(std::move(piece_));
    piece_ = {};
    cv_.notify_all();
  }
};

// Decodes in this process; the time-out bounds the whole decode. The decoder runs on a thread of
// its own, as a converter process did: the thread that feeds the sink, and wakes the analysis,
// is never the one the decode waits for.
// What the decoding thread shares with the caller; it may outlive the call (see below).
struct HereRun {
  explicit HereRun(Deadline deadline) : handoff(deadline) {}
  Handoff handoff;
  audio_decoder::Result result;
  std::exception_ptr failure;
  bool stalled = false;
};

// Decodes in this process; the time-out bounds the whole decode. The decoder runs on a thread of
// its own, as a converter process did: the thread that feeds the sink, and wakes the analysis,
// is never the one the decode waits for. A decode stuck in one library call past the deadline
// cannot be stopped as a process can: the call returns the time-out anyway, gives its slot back
// and leaves the thread to end on its own, counted in stuckDecodes. False when the module
// declines the source (Outcome::Declined): nothing was handed on, and the converter program
// decodes it.
bool decodeHere(const std::string& path, int channels, int rate, const PcmSink& sink,
                Deadline deadline, audio_decoder::Decode decode) {
  if (sink.started) sink.started();
  auto run = std::make_shared<HereRun>(deadline);
  std::thread decoder([run, decode, url = inputUrl(path), channels, rate, deadline] {
    try {
      decode(
          {url.c_str(), channels, rate, deadline},
          [&](std::span<const int16_t> samples) { run->handoff.put(samples); }, run->result);
    } catch (const Handoff::Stopped&) {
      run->stalled = true;
    } catch (...) {
      run->failure = std::current_exception();
    }
    if (run->handoff.end()) --stuckDecodes;
  });
  try {
    std::vector<int16_t> piece;
    while (run->handoff.next(piece)) {
      // The sink's time counts too, as the reading of a converter's output did.
      if (std::chrono::steady_clock::now() > deadline) throw MediaError(TIMED_OUT);
      if (sink.take) sink.take(piece);
    }
  } catch (...) {
    run->handoff.stop();
    // A moment past the deadline for a decode that is just seeing it.
    if (run->handoff.endedOrAbandon(std::max(deadline, std::chrono::steady_clock::now()) + 100ms)) {
      decoder.join();
    } else {
      ++stuckDecodes;
      decoder.detach();
    }
    throw;
  }
  decoder.join();
  if (run->failure) std::rethrow_exception(run->failure);
  if (run->stalled || run->result.outcome == audio_decoder::Outcome::TimedOut)
    throw MediaError(TIMED_OUT);
  if (run->result.outcome == audio_decoder::Outcome::Failed)
    throw MediaError("afconvert: код " + std::to_string(run->result.status));
  if (run->result.outcome == audio_decoder::Outcome::Declined) return false;
  if (sink.ended) sink.ended();
  return true;
}

}  // namespace

void streamDecodedPCM(const std::string& path, int channels, int rate,
                      const std::function<void(std::span<const int16_t>)>& take) {
  streamDecodedPCM(path, channels, rate, PcmSink{{}, take, {}});
}

void streamDecodedPCM(const std::string& path, int channels, int rate, const PcmSink& sink) {
  const ConverterSettings s = converterSettings();
  const auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(s.timeoutSeconds, 0.0)));
  const Deadline start = std::chrono::steady_clock::now();
  // The look at the file waits no longer than its turn would.
  refuseUnreadable(path, start + timeout);
  // Every decode holding a slot now ends by its deadline, give or take its winding down: a
  // caller waits that long for its turn, then has the whole time-out to decode.
  if (!slots.acquire(s.maxParallel, start + timeout + SLOT_GRACE)) throw MediaError(TIMED_OUT);
  struct Release {
    ~Release() { slots.release(); }
  } release;
  if (!s.program.empty())
    return runConverter(path, channels, rate, sink, s, std::chrono::steady_clock::now() + timeout);
  // Without the decoding module, or with too many of its decodes stuck, the converter program
  // decodes, as it did before the module.
  const audio_decoder::Decode decode =
      stuckDecodes < std::max(s.maxParallel, 1) ? decoderModule(s.module) : nullptr;
  // The time-out is the file's: the first decode's loading of the module (and of the libraries
  // under it, a second or more on a busy machine) does not count against it.
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  PcmSink rest = sink;
  if (decode) {
    if (decodeHere(path, channels, rate, sink, deadline, decode)) return;
    rest.started = nullptr;  // already told
  }
  ConverterSettings converter = s;
  converter.program = s.fallbackProgram;
  runConverter(path, channels, rate, rest, converter, deadline);
}

void refuseUnreadable(const std::string& path) {
  // A FIFO or a device is no audio file: its reads may block or never end. Refused as the
  // converter refuses what it cannot read, before a decode takes a slot.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    throw MediaError("afconvert: код " + std::to_string(UNREADABLE));
}

void refuseUnreadable(const std::string& path, std::chrono::steady_clock::time_point deadline) {
  // Never destroyed: looks left behind may end while the process exits.
  static auto* lane = new CallLane(CallLane::Options{});
  readWithin<bool>(*lane, path, deadline, [path] {
    refuseUnreadable(path);
    return true;
  });
}

std::vector<int16_t> decodePCM(const std::string& path, int channels, int rate) {
  const std::size_t cap = converterSettings().maxPcmBytes / sizeof(int16_t);
  std::vector<int16_t> pcm;
  streamDecodedPCM(path, channels, rate, [&](std::span<const int16_t> samples) {
    if (samples.size() > cap - pcm.size()) throw MediaError(DECODE_TOO_LONG);
    pcm.insert(pcm.end(), samples.begin(), samples.end());
  });
  return pcm;
}

}  // namespace marovek

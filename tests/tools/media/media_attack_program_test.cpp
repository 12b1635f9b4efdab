// Requests that would hold the media program's decodes (a FIFO or a device named like a track,
// files on which the decoding module is stuck, files on a mount that hangs, the module missing)
// or its threads (a burst of tag reads on a mount that hangs) while a user asks for a waveform, a
// note or tags: every request is answered by its deadline, and the user's waveform comes. The
// program runs on two processors, as on a small CI machine, wherever the test runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "shared/JS.h"
#include "tests/Release.h"
#include "tests/link/ProcStatus.h"
#include "tests/tools/media/HungMount.h"
#include "tests/tools/media/MediaBytes.h"
#include "tools/media/CallLane.h"

extern char** environ;

namespace marovek {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string PROGRAM = std::string(MAROVEK_BINARY_DIR) + "/bin/MAROVEK Media";
const std::string MODULE = std::string(MAROVEK_BINARY_DIR) + "/bin/libmarovek_audio_decoder.so";
const std::string TRACK = std::string(MAROVEK_BINARY_DIR) + "/fixtures/media/tone.mp3";

// The first `n` processors this process may run on.
cpu_set_t firstProcessors(int n) {
  cpu_set_t all, some;
  CPU_ZERO(&some);
  if (::sched_getaffinity(0, sizeof all, &all) != 0) return some;
  for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < n; ++c)
    if (CPU_ISSET(c, &all)) CPU_SET(c, &some), ++taken;
  return some;
}

// A program (argv) in channel mode on the first `processors` processors (all when 0); each
// reply is kept with the time it came, from the start.
class Channel {
 public:
  explicit Channel(std::vector<std::string> argv, int processors = 0) {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    fd_ = sv[0];
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("NODE_CHANNEL_FD=", 0) != 0) env.emplace_back(*e);
    env.emplace_back("NODE_CHANNEL_FD=3");
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 3);
    // The child takes the processors of the thread that starts it.
    cpu_set_t mine;
    ::sched_getaffinity(0, sizeof mine, &mine);
    if (processors > 0) {
      const cpu_set_t some = firstProcessors(processors);
      ::sched_setaffinity(0, sizeof some, &some);
    }
    ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    ::sched_setaffinity(0, sizeof mine, &mine);
    posix_spawn_file_actions_destroy(&fa);
    ::close(sv[1]);
  }
  ~Channel() {
    ::close(fd_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  void request(const std::string& id, const std::string& op, const std::string& file) {
    sent_[id] = Clock::now();
    const std::string line =
        JS(JS::Object{{"id", id}, {"op", op}, {"file", file}, {"sec", 0.5}, {"focus", "all"}})
            .text() +
        "\n";
    ASSERT_EQ(::write(fd_, line.data(), line.size()), ssize_t(line.size()));
  }
  // Reads until the reply of `id` has come or the wait is over; that reply.
  std::optional<JS> reply(const std::string& id, std::chrono::seconds wait) {
    const auto end = Clock::now() + wait;
    while (!got_.count(id) && Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      pending_.append(buf, std::size_t(n));
      for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        auto v = JS::parse(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
        if (v && v->object() && (*v)["id"] && (*v)["id"]->string()) {
          const std::string rid = *(*v)["id"]->string();
          got_[rid] = *v;
          took_[rid] =
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent_[rid]);
        }
      }
    }
    if (!got_.count(id)) return std::nullopt;
    return got_[id];
  }
  // How long the reply of `id` took after its request.
  std::chrono::milliseconds took(const std::string& id) { return took_[id]; }
  // Whether the reply of `id` has been read.
  bool answered(const std::string& id) const { return got_.count(id) > 0; }
  pid_t pid() const { return pid_; }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
  std::string pending_;
  std::map<std::string, Clock::time_point> sent_;
  std::map<std::string, JS> got_;
  std::map<std::string, std::chrono::milliseconds> took_;
};

std::string error(const JS& reply) {
  const JS* e = reply["e"];
  return e && e->string() ? *e->string() : "";
}
bool waveform(const JS& reply) {
  const JS* r = reply["r"];
  return r && (*r)["cols"] && (*r)["cols"]->number() && *(*r)["cols"]->number() > 0;
}

// Each of `ids` is answered with the decode's time-out, within `within` of its request.
void expectTimedOut(Channel& media, std::initializer_list<const char*> ids,
                    std::chrono::seconds within) {
  for (const char* id : ids) {
    auto r = media.reply(id, 90s);
    ASSERT_TRUE(r) << id;
    EXPECT_EQ(error(*r), "afconvert: таймаут") << id;
    EXPECT_LT(media.took(id), within) << id;
  }
}

// The program copied into a folder of its own beside a decoding module stuck on files named
// "stuck…" (and declining the rest, which go to the converter program); the program's path.
std::string stuckBundle(const test::TempDir& dir) {
  const std::string bundle = dir.path() + "/bundle";
  fs::create_directories(bundle);
  fs::copy_file(PROGRAM, bundle + "/MAROVEK Media");
  fs::copy_file(STUCK_DECODER, bundle + "/libmarovek_audio_decoder.so");
  return bundle + "/MAROVEK Media";
}

TEST(MediaAttack, StuckFifoAndDeviceRequestsLeaveTheUserServed) {
  test::TempDir dir;
  const std::string fifo = dir.path() + "/fifo.mp3", zero = dir.path() + "/zero.mp3";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", zero);
  Channel media({stuckBundle(dir)}, 2);
  for (int i = 1; i <= 3; ++i) {
    const std::string stuck = dir.path() + "/stuck-" + std::to_string(i) + ".mp3";
    fs::copy_file(TRACK, stuck);
    media.request("stuck" + std::to_string(i), "waveform", stuck);
  }
  media.request("fifo", "waveform", fifo);
  media.request("fifo-detect", "detect", fifo);
  media.request("device", "waveform", zero);
  media.request("user", "waveform", TRACK);

  // Behind the stuck decodes they would take those decodes' 30 s.
  for (const char* id : {"fifo", "fifo-detect", "device"}) {
    auto r = media.reply(id, 20s);
    ASSERT_TRUE(r) << id;
    EXPECT_EQ(error(*r), "afconvert: код 1") << id;
    EXPECT_LT(media.took(id), 10s) << id;
  }
  // A stuck decode holds its slot until its 30 s deadline, then answers and lets go; one that
  // waited for its slot first has that wait's 30 s on top at the most.
  expectTimedOut(media, {"stuck1", "stuck2", "stuck3"}, 62s);
  auto user = media.reply("user", 60s);
  ASSERT_TRUE(user);
  EXPECT_TRUE(waveform(*user)) << user->text();
  // With the module's decodes stuck, the next goes to the converter program at once.
  media.request("next", "waveform", TRACK);
  auto next = media.reply("next", 30s);
  ASSERT_TRUE(next);
  EXPECT_TRUE(waveform(*next)) << next->text();
  std::printf(
      "FIFO %lld ms, FIFO note detection %lld ms, device %lld ms, stuck %lld/%lld/%lld "
      "ms, the user's waveform %lld ms, the next %lld ms\n",
      (long long)media.took("fifo").count(), (long long)media.took("fifo-detect").count(),
      (long long)media.took("device").count(), (long long)media.took("stuck1").count(),
      (long long)media.took("stuck2").count(), (long long)media.took("stuck3").count(),
      (long long)media.took("user").count(), (long long)media.took("next").count());
}

// Lines of the file the stuck decoding module adds to as its calls get stuck.
int linesOf(const std::string& file) {
  std::ifstream in(file);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Two decodes stuck in the decoding module: the next waveform comes in its usual time, while
// both are still held (their 30 s time-out is far off).
TEST(MediaAttack, TwoStuckDecodesLeaveTheNextWaveformOnTime) {
  test::TempDir dir;
  const std::string entered = dir.path() + "/entered";
  ::setenv("STUCK_DECODER_ENTERED", entered.c_str(), 1);
  Channel media({stuckBundle(dir)}, 2);
  ::unsetenv("STUCK_DECODER_ENTERED");
  media.request("alone", "waveform", TRACK);
  auto alone = media.reply("alone", 60s);
  ASSERT_TRUE(alone);
  EXPECT_TRUE(waveform(*alone)) << alone->text();
  for (int i = 1; i <= 2; ++i) {
    const std::string stuck = dir.path() + "/stuck-" + std::to_string(i) + ".mp3";
    fs::copy_file(TRACK, stuck);
    media.request("stuck" + std::to_string(i), "waveform", stuck);
  }
  // Both are in the decoding module now, each holding its decode and its request's thread.
  auto stuckCalls = [&] { return linesOf(entered); };
  for (int i = 0; i < 3000 && stuckCalls() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(stuckCalls(), 2);
  media.request("user", "waveform", TRACK);
  auto user = media.reply("user", 60s);
  ASSERT_TRUE(user);
  EXPECT_TRUE(waveform(*user)) << user->text();
  EXPECT_FALSE(media.answered("stuck1") || media.answered("stuck2"))
      << "the waveform waited for the stuck decodes' time-out";
  std::printf("waveform alone %lld ms, beside two stuck decodes %lld ms\n",
              (long long)media.took("alone").count(), (long long)media.took("user").count());
}

bool noteResult(const JS& reply) { return reply["r"] && !reply["e"]; }

// Two note detections stuck in the decoding module: the user's detections of other files and
// the user's waveform come in their usual time while both are still held, and the stuck ones
// are each answered by their own time-out.
TEST(MediaAttack, TwoStuckDetectsLeaveTheUsersDetectsAndWaveformOnTime) {
  test::TempDir dir;
  const std::string entered = dir.path() + "/entered";
  ::setenv("STUCK_DECODER_ENTERED", entered.c_str(), 1);
  Channel media({stuckBundle(dir)}, 2);
  ::unsetenv("STUCK_DECODER_ENTERED");
  const std::string other = dir.path() + "/other.mp3";
  fs::copy_file(TRACK, other);
  for (int i = 1; i <= 2; ++i) {
    const std::string stuck = dir.path() + "/stuck-" + std::to_string(i) + ".mp3";
    fs::copy_file(TRACK, stuck);
    media.request("stuck" + std::to_string(i), "detect", stuck);
  }
  // Each holds its decode in the module now; one would keep the other out for its 30 s.
  for (int i = 0; i < 2000 && linesOf(entered) < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(linesOf(entered), 2) << "a stuck detection kept the other from decoding";
  media.request("detect", "detect", TRACK);
  media.request("detect-other", "detect", other);
  media.request("user", "waveform", TRACK);
  for (const char* id : {"detect", "detect-other"}) {
    auto r = media.reply(id, 60s);
    ASSERT_TRUE(r) << id;
    EXPECT_TRUE(noteResult(*r)) << id << ": " << r->text();
  }
  auto user = media.reply("user", 60s);
  ASSERT_TRUE(user);
  EXPECT_TRUE(waveform(*user)) << user->text();
  EXPECT_FALSE(media.answered("stuck1") || media.answered("stuck2"))
      << "the user's requests waited for the stuck detections' time-out";
  EXPECT_EQ(linesOf(entered), 2);
  std::printf("beside two stuck detections: note detections %lld and %lld ms, waveform %lld ms\n",
              (long long)media.took("detect").count(),
              (long long)media.took("detect-other").count(), (long long)media.took("user").count());
  // Bounded as stuck decodes are: each by its own deadline, not one after the other.
  expectTimedOut(media, {"stuck1", "stuck2"}, 45s);
}

// Waveforms of files on a mount that hangs, as many as may decode at once: each is answered
// by its decode's time-out and lets its decode go then, though its read is still held, so that
// the user's waveform, which had to wait for a decode, comes.
TEST(MediaAttack, ReadsOnAHungMountHoldTheDecodesOnlyUntilTheirTimeOut) {
  Channel media({PROGRAM}, 2);
  // Made after the program: going first, it lets the program's held reads go before the
  // program is killed and waited for.
  test::HungMount mount;
  if (!mount.ok()) GTEST_SKIP() << "no FUSE mount here (needs root and /dev/fuse)";
  for (int i = 1; i <= 3; ++i)
    media.request("hung" + std::to_string(i), "waveform",
                  mount.path("hung-" + std::to_string(i) + ".mp3"));
  ASSERT_TRUE(mount.waitHeld(3));
  media.request("user", "waveform", TRACK);
  expectTimedOut(media, {"hung1", "hung2", "hung3"}, 45s);
  auto user = media.reply("user", 60s);
  ASSERT_TRUE(user);
  EXPECT_TRUE(waveform(*user)) << user->text();
  // The hung reads are all still held, each on a thread of its own.
  EXPECT_EQ(mount.held(), 3);
  std::printf("three waveforms on a hung mount %lld/%lld/%lld ms, the user's behind them %lld ms\n",
              (long long)media.took("hung1").count(), (long long)media.took("hung2").count(),
              (long long)media.took("hung3").count(), (long long)media.took("user").count());
}
MAROVEK_RELEASE_TOO(MediaAttack, ReadsOnAHungMountHoldTheDecodesOnlyUntilTheirTimeOut);

// The most threads a program has had, from `own`, sampled every 5 ms until stop(); the
// sampling thread is waited for however the test ends, early ones too.
class ThreadPeak {
 public:
  ThreadPeak(pid_t pid, long own) : pid_(pid), most_(own), sampler_([this] { sample(); }) {}
  ~ThreadPeak() { stop(); }
  void stop() {
    sampling_ = false;
    if (sampler_.joinable()) sampler_.join();
  }
  long peak() const { return most_; }

 private:
  pid_t pid_;
  std::atomic<bool> sampling_ = true;
  std::atomic<long> most_;
  std::thread sampler_;

  void sample() {
    while (sampling_) {
      most_ = std::max(most_.load(), test::statusKb(pid_, "Threads"));
      std::this_thread::sleep_for(5ms);
    }
  }
};

// The result of a reply as text; its failure when it has none.
std::string result(const JS& reply) {
  const JS* r = reply["r"];
  return r ? r->text() : "failed: " + reply.text();
}

// The key of a "tags" reply; "" when it has none (as the answer given at the deadline).
std::string tagKey(const JS& reply) {
  const JS* r = reply["r"];
  const JS* key = r ? (*r)["key"] : nullptr;
  return key && key->string() ? *key->string() : "";
}

// A good file beside an attack: its tags and waveform as the program gives them with nothing in
// its way, then asked for again round by round, each answer expected the same within a time.
class GoodFile {
 public:
  GoodFile(Channel& media, std::string path) : media_(media), path_(std::move(path)) {}
  // Asks with nothing in the way: whether both came with content (a failure where not).
  bool calm() {
    media_.request("calm-tags", "tags", path_);
    media_.request("calm-waveform", "waveform", path_);
    auto tags = media_.reply("calm-tags", 60s), wave = media_.reply("calm-waveform", 60s);
    if (!tags || !wave) {
      ADD_FAILURE() << "the good file's calm answers did not come";
      return false;
    }
    tags_ = result(*tags);
    waveform_ = result(*wave);
    EXPECT_EQ(tagKey(*tags), "Am") << tags_;
    EXPECT_TRUE(waveform(*wave)) << waveform_;
    return tagKey(*tags) == "Am" && waveform(*wave);
  }
  // Asks for the waveform and the tags as `round`: each comes as it came calm, within `inTime`.
  void expectServed(const std::string& round, std::chrono::seconds inTime) {
    media_.request(round + "-waveform", "waveform", path_);
    media_.request(round + "-tags", "tags", path_);
    for (const char* what : {"-waveform", "-tags"}) {
      const std::string id = round + what;
      auto r = media_.reply(id, 90s);
      ASSERT_TRUE(r) << id;
      EXPECT_EQ(result(*r), what == std::string("-tags") ? tags_ : waveform_) << id;
      EXPECT_LT(media_.took(id), inTime) << id;
      took_ += " " + id + " " + std::to_string(media_.took(id).count()) + " ms;";
    }
  }
  // How long each answer took, for the log.
  const std::string& took() const { return took_; }

 private:
  Channel& media_;
  std::string path_, tags_, waveform_, took_;
};

// A burst of tag reads of files on a mount that hangs, far more than may run at once: each is
// answered by its deadline, and though no read it started ever ends, the program holds no more
// threads for them than its lane allows (as many as may run on one mount). A tag read of a good
// file sent behind the burst, and one sent after it, are answered in time with the file's tags.
TEST(MediaAttack, ABurstOfReadsOnAHungMountHoldsNoMoreThreadsThanTheLaneAllows) {
  Channel media({PROGRAM}, 2);
  test::HungMount mount;
  if (!mount.ok()) GTEST_SKIP() << "no FUSE mount here (needs root and /dev/fuse)";
  // The program's own threads, with its queues and lanes all started.
  media.request("warm-tags", "tags", TRACK);
  media.request("warm-waveform", "waveform", TRACK);
  for (const char* id : {"warm-tags", "warm-waveform"}) ASSERT_TRUE(media.reply(id, 60s)) << id;
  // The good file's tags, as the program gives them with nothing in its way.
  const std::string goodTags = result(*media.reply("warm-tags", 1s));
  ASSERT_EQ(tagKey(*media.reply("warm-tags", 1s)), "Am") << goodTags;
  const long own = test::statusKb(media.pid(), "Threads");  // a count, not kB
  ThreadPeak most(media.pid(), own);
  // As a list of a folder on the mount scrolls by: the requests a few milliseconds apart, so that
  // their deadlines pass one after another too.
  constexpr int BURST = 300;
  auto hung = [](int i) { return "hung" + std::to_string(i); };
  for (int i = 0; i < BURST; ++i) {
    media.request(hung(i), "tags", mount.path("hung-" + std::to_string(i) + ".mp3"));
    std::this_thread::sleep_for(10ms);
  }
  media.request("behind", "tags", TRACK);
  // Refused at once as the program takes it in: when the program took the one before it in.
  media.request("taken", "none", TRACK);
  const CallLane::Options lane;
  // In place on the program's side: as many reads held on the mount as may run on one mount.
  EXPECT_TRUE(mount.waitHeld(lane.perMount));
  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < BURST; ++i) {
    auto r = media.reply(hung(i), 90s);
    ASSERT_TRUE(r) << hung(i);
    EXPECT_TRUE(r->object() && (*r)["r"] && tagKey(*r).empty()) << hung(i) << ": " << r->text();
    slowest = std::max(slowest, media.took(hung(i)));
  }
  auto behind = media.reply("behind", 90s);
  ASSERT_TRUE(behind);
  EXPECT_EQ(result(*behind), goodTags);
  ASSERT_TRUE(media.reply("taken", 1s));
  // Counted from when the program took it in, as its deadline is.
  const auto behindTaken = media.took("behind") - media.took("taken");
  // Every read started is held still.
  const int held = mount.held();
  media.request("after", "tags", TRACK);
  auto after = media.reply("after", 60s);
  ASSERT_TRUE(after);
  EXPECT_EQ(result(*after), goodTags);
  most.stop();
  const long now = test::statusKb(media.pid(), "Threads");
  std::printf(
      "%d tag reads on a hung mount: slowest answer %lld ms; the program's threads %ld before, "
      "at most %ld, %ld at the end, %d reads held; a good file's tags behind the burst %lld ms "
      "(%lld ms after the program took it in; key \"%s\"), after it %lld ms (key \"%s\")\n",
      BURST, (long long)slowest.count(), own, most.peak(), now, held,
      (long long)media.took("behind").count(), (long long)behindTaken.count(),
      tagKey(*behind).c_str(), (long long)media.took("after").count(), tagKey(*after).c_str());
  EXPECT_LE(most.peak(), own + lane.limit + lane.maxAbandoned);
  // One mount that hangs takes no more than its share of them.
  EXPECT_LE(held, lane.perMount);
  EXPECT_EQ(mount.held(), held);
  // Each within its deadline of 30 s and some time to be read.
  EXPECT_LT(slowest, 45s);
  EXPECT_LT(media.took("behind"), 45s);
  EXPECT_LT(media.took("after"), 15s);
}
MAROVEK_RELEASE_TOO(MediaAttack, ABurstOfReadsOnAHungMountHoldsNoMoreThreadsThanTheLaneAllows);

// As a folder of a share whose server stopped answering scrolls by: a burst of tag reads of its
// files, 10 ms apart. A good file on the local disk, asked for behind the burst and then again
// and again once the burst's deadlines have passed (when the reads left behind on the share are
// many), gets its waveform and its tags in time, each as it got them before the burst. The
// program holds no more threads than its lane allows throughout, and the share no more than a
// mount's share of them.
TEST(MediaAttack, AMountThatHangsLeavesTheLocalDiskServed) {
  Channel media({PROGRAM}, 2);
  test::HungMount mount;
  if (!mount.ok()) GTEST_SKIP() << "no FUSE mount here (needs root and /dev/fuse)";
  GoodFile good(media, TRACK);
  ASSERT_TRUE(good.calm());
  const long own = test::statusKb(media.pid(), "Threads");  // a count, not kB
  ThreadPeak most(media.pid(), own);
  constexpr int BURST = 200;
  auto hung = [](int i) { return "hung" + std::to_string(i); };
  for (int i = 0; i < BURST; ++i) {
    media.request(hung(i), "tags", mount.path("hung-" + std::to_string(i) + ".mp3"));
    std::this_thread::sleep_for(10ms);
  }
  // Well within the 30 s a request left waiting behind the share's reads would take.
  constexpr auto IN_TIME = 15s;
  good.expectServed("behind", IN_TIME);
  const CallLane::Options lane;
  EXPECT_TRUE(mount.waitHeld(lane.perMount));
  // Every read of the burst answered, the last ones past their deadline.
  for (int i = 0; i < BURST; ++i) {
    auto r = media.reply(hung(i), 90s);
    ASSERT_TRUE(r) << hung(i);
    EXPECT_TRUE(r->object() && (*r)["r"] && tagKey(*r).empty()) << hung(i) << ": " << r->text();
  }
  for (int round = 1; round <= 3; ++round) {
    good.expectServed("round" + std::to_string(round), IN_TIME);
    std::this_thread::sleep_for(5s);
  }
  most.stop();
  std::printf(
      "%d tag reads on a hung mount, %d held; the program's threads %ld before, at most %ld; the "
      "good file's answers:%s\n",
      BURST, mount.held(), own, most.peak(), good.took().c_str());
  EXPECT_LE(mount.held(), lane.perMount);
  EXPECT_LE(most.peak(), own + lane.limit + lane.maxAbandoned);
}
MAROVEK_RELEASE_TOO(MediaAttack, AMountThatHangsLeavesTheLocalDiskServed);

// A burst of tag reads of `burst(i)`, files that lead through links in a local folder to a share
// whose reads never answer, 10 ms apart: the burst holds back the share's reads, not the local
// disk the links are on. A good file beside the links gets its waveform and its tags, with the
// content it got before the burst, each within 10 s: behind the burst, once the share's reads
// are left behind, and once the burst has all been answered.
void expectLocalDiskServedBehind(Channel& media, test::HungMount& mount, const std::string& local,
                                 const std::function<std::string(int)>& burst) {
  fs::copy_file(TRACK, local);
  GoodFile good(media, local);
  ASSERT_TRUE(good.calm());
  constexpr int BURST = 200;
  auto hung = [](int i) { return "hung" + std::to_string(i); };
  for (int i = 0; i < BURST; ++i) {
    media.request(hung(i), "tags", burst(i));
    std::this_thread::sleep_for(10ms);
  }
  constexpr auto IN_TIME = 10s;
  // The attack in place as the good file is asked for: reads held on the share (it never
  // answers them), the first of the burst waiting for its deadline.
  const CallLane::Options lane;
  ASSERT_TRUE(mount.waitHeld(lane.perMount));
  EXPECT_FALSE(media.answered(hung(0)));
  good.expectServed("behind", IN_TIME);
  EXPECT_FALSE(media.answered(hung(0)))
      << "the burst's held read ended before the good file was served";
  // The first of the burst is answered at its deadline, left behind on the share.
  ASSERT_TRUE(media.reply(hung(0), 90s));
  good.expectServed("left-behind", IN_TIME);
  for (int i = 0; i < BURST; ++i) {
    auto r = media.reply(hung(i), 90s);
    ASSERT_TRUE(r) << hung(i);
    EXPECT_TRUE(r->object() && (*r)["r"] && tagKey(*r).empty()) << hung(i) << ": " << r->text();
  }
  good.expectServed("after", IN_TIME);
  std::printf("%d tag reads through links to a hung mount, %d held; the good file's answers:%s\n",
              BURST, mount.held(), good.took().c_str());
  EXPECT_LE(mount.held(), lane.perMount);
}

// The share reached through a link in a local folder, as a music folder linked to a share often
// is.
TEST(MediaAttack, AMountThatHangsThroughALinkLeavesTheLocalDiskServed) {
  Channel media({PROGRAM}, 2);
  test::HungMount mount;
  if (!mount.ok()) GTEST_SKIP() << "no FUSE mount here (needs root and /dev/fuse)";
  test::TempDir home;
  const std::string music = home.path() + "/Music";
  fs::create_symlink(mount.path(""), music);
  expectLocalDiskServedBehind(media, mount, home.path() + "/tone.mp3",
                              [&](int i) { return music + "/hung-" + std::to_string(i) + ".mp3"; });
}
MAROVEK_RELEASE_TOO(MediaAttack, AMountThatHangsThroughALinkLeavesTheLocalDiskServed);

// A local folder "Linked" of links to a share's files, made one by one as a library manager or a
// user makes them: each link written in one of the ways such links are, in turn.
class LinkedFolder {
 public:
  LinkedFolder(const test::TempDir& home, const test::HungMount& mount)
      : home_(home.path()), mount_(mount) {
    fs::create_directories(path(""));
    fs::create_directories(home_ + "/More");
    fs::create_symlink(mount_.path(""), home_ + "/Share");
  }
  // `name` in the folder.
  std::string path(const std::string& name) const { return home_ + "/Linked/" + name; }
  // A link in the folder to the share's file `name`; its path.
  std::string link(const std::string& name) {
    std::string target;
    switch (made_++ % 3) {
      case 0:  // straight to the share
        target = mount_.path(name);
        break;
      case 1:  // relative, through a folder that is itself a link to the share
        target = "../Share/" + name;
        break;
      default:  // to a link in another local folder, which leads to the share
        fs::create_symlink(mount_.path(name), home_ + "/More/" + name);
        target = "../More/" + name;
    }
    fs::create_symlink(target, path(name));
    return path(name);
  }

 private:
  std::string home_;
  const test::HungMount& mount_;
  int made_ = 0;
};

// The share's files linked one by one into a local folder; the good file is in the same folder.
TEST(MediaAttack, FilesLinkedOneByOneIntoAMountThatHangsLeaveTheLocalDiskServed) {
  Channel media({PROGRAM}, 2);
  test::HungMount mount;
  if (!mount.ok()) GTEST_SKIP() << "no FUSE mount here (needs root and /dev/fuse)";
  test::TempDir home;
  LinkedFolder linked(home, mount);
  expectLocalDiskServedBehind(media, mount, linked.path("tone.mp3"), [&](int i) {
    return linked.link("hung-" + std::to_string(i) + ".mp3");
  });
}
MAROVEK_RELEASE_TOO(MediaAttack, FilesLinkedOneByOneIntoAMountThatHangsLeaveTheLocalDiskServed);

// Waveforms of tracks linked one by one into a share whose reads never answer: each is answered
// by its decode's time-out, its track's MP3 lead still being read on the share. Then a good MP3
// beside the links gets its waveform and its tags with their content, each within 10 s: the
// reads left behind hold back the share's reads, not the local disk's.
TEST(MediaAttack, WaveformsOfFilesLinkedIntoAMountThatHangsLeaveLocalWaveformsServed) {
  Channel media({PROGRAM}, 2);
  test::HungMount mount;
  if (!mount.ok()) GTEST_SKIP() << "no FUSE mount here (needs root and /dev/fuse)";
  test::TempDir home;
  LinkedFolder linked(home, mount);
  const std::string local = linked.path("tone.mp3");
  fs::copy_file(TRACK, local);
  GoodFile good(media, local);
  ASSERT_TRUE(good.calm());
  // As many as may decode at once, so that none waits for another's slot.
  for (int i = 1; i <= 3; ++i)
    media.request("hung" + std::to_string(i), "waveform",
                  linked.link("hung-" + std::to_string(i) + ".mp3"));
  ASSERT_TRUE(mount.waitHeld(3));
  expectTimedOut(media, {"hung1", "hung2", "hung3"}, 45s);
  good.expectServed("first", 10s);
  good.expectServed("second", 10s);
  std::printf("three waveforms through links to a hung mount, %d reads held; then:%s\n",
              mount.held(), good.took().c_str());
}
MAROVEK_RELEASE_TOO(MediaAttack,
                    WaveformsOfFilesLinkedIntoAMountThatHangsLeaveLocalWaveformsServed);

// The decoding module hidden (a mount namespace of the program's own, with the module's file
// covered): decodes go to the converter program.
TEST(MediaAttack, MissingModuleLeavesDecodesToTheConverterProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "hiding the module needs a mount namespace (root)";
  Channel media({"/usr/bin/unshare", "--mount", "--", "/bin/sh", "-c",
                 "mount --bind /dev/null \"$1\" && exec \"$2\"", "sh", MODULE, PROGRAM});
  media.request("user", "waveform", TRACK);
  media.request("detect", "detect", TRACK);
  auto user = media.reply("user", 60s);
  ASSERT_TRUE(user);
  EXPECT_TRUE(waveform(*user)) << user->text();
  auto detect = media.reply("detect", 60s);
  ASSERT_TRUE(detect);
  EXPECT_EQ(error(*detect), "") << detect->text();
  std::printf("without the module: waveform %lld ms, note detection %lld ms\n",
              (long long)media.took("user").count(), (long long)media.took("detect").count());
}
MAROVEK_RELEASE_TOO(MediaAttack, MissingModuleLeavesDecodesToTheConverterProgram);

}  // namespace
}  // namespace marovek

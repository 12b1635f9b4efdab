// Calls that block for good (a read on a mount that hangs) are answered by their deadline and
// left behind, and never hold up the calls after them nor more threads than the lane allows.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tests/link/ProcStatus.h"
#include "tests/tools/media/HungMount.h"
#include "tools/media/CallLane.h"

namespace marovek {
namespace {

using namespace std::chrono_literals;

// What the calls and their lates did, in order, and a gate that holds the blocking calls. A
// call's thread may still run for a moment after its last entry; each call keeps a token of its
// record until its thread lets the call go, and the record, as it goes, opens the gate and waits
// for every token, so that no call's thread outlives its test.
class Record {
 public:
  ~Record() {
    open();
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, 60s, [&] { return calls_ == 0; }))
      ADD_FAILURE() << calls_ << " calls' threads still hold the record";
  }
  std::shared_ptr<void> token() {
    std::lock_guard lock(m_);
    ++calls_;
    return std::shared_ptr<void>(nullptr, [this](void*) {
      std::lock_guard lock(m_);
      --calls_;
      cv_.notify_all();
    });
  }
  void add(const std::string& what) {
    std::lock_guard lock(m_);
    seen_.push_back(what);
    cv_.notify_all();
  }
  // Waits (a minute at most, for a stuck test) until `what` has been seen.
  bool waitFor(const std::string& what) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 60s, [&] { return countLocked(what) > 0; });
  }
  int count(const std::string& what) {
    std::lock_guard lock(m_);
    return countLocked(what);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(m_);
    return seen_;
  }
  void hold() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  bool open_ = false;
  int calls_ = 0;

  int countLocked(const std::string& what) const {
    return int(std::count(seen_.begin(), seen_.end(), what));
  }
};

// Mounts the tests name; the lane takes any number as one.
constexpr CallLane::Mount SHARE = 1, LOCAL = 2;

// A call for a file on `mount` that answers "<name> done" (when it still may) after waiting at
// the gate if `blocks`, and whose late answers "<name> late".
void submit(CallLane& lane, Record& r, const std::string& name, bool blocks,
            std::chrono::milliseconds deadline, CallLane::Mount mount = LOCAL) {
  lane.submit(
      [&r, name, blocks, token = r.token()](CallLane::Claim& claim) {
        r.add(name + " ran");
        if (blocks) r.hold();
        if (claim.take()) r.add(name + " done");
        r.add(name + " ended");
      },
      [&r, name] { r.add(name + " late"); }, deadline, mount);
}

// A path, and the mount it is charged to.
struct Charged {
  const char* path;
  CallLane::Mount mount;
};

// Waits until no call is left behind any more.
bool noneLeftBehind(const CallLane& lane) {
  for (int i = 0; i < 6000 && lane.abandoned() > 0; ++i) std::this_thread::sleep_for(10ms);
  return lane.abandoned() == 0;
}

TEST(CallLane, ABlockedCallIsAnsweredLateAndLeftBehindWhileOthersRun) {
  Record r;
  {
    CallLane lane({.limit = 2, .maxAbandoned = 4});
    submit(lane, r, "hung", true, 200ms, SHARE);
    submit(lane, r, "quick", false, 60s);
    ASSERT_TRUE(r.waitFor("hung late"));
    ASSERT_TRUE(r.waitFor("quick done"));
    // Still blocked: left behind and counted.
    EXPECT_EQ(r.count("hung ended"), 0);
    EXPECT_EQ(lane.abandoned(), 1);
    // Left behind, it no longer holds a place: two more run beside it with the limit of two.
    submit(lane, r, "a", true, 60s);
    submit(lane, r, "b", false, 60s);
    ASSERT_TRUE(r.waitFor("a ran"));
    ASSERT_TRUE(r.waitFor("b done"));
    r.open();
    for (const char* name : {"hung", "quick", "a", "b"})
      ASSERT_TRUE(r.waitFor(std::string(name) + " ended"));
    EXPECT_TRUE(noneLeftBehind(lane));
  }
  // Each was answered once: the blocked call's own answer came too late to be given.
  for (const char* name : {"hung", "quick", "a", "b"})
    EXPECT_EQ(r.count(std::string(name) + " done") + r.count(std::string(name) + " late"), 1)
        << name;
  EXPECT_EQ(r.count("hung done"), 0);
}

TEST(CallLane, CallsBeyondTheLimitWaitInTurnUntilTheirDeadline) {
  Record r;
  CallLane lane({.limit = 1, .maxAbandoned = 4});
  submit(lane, r, "hung", true, 500ms, SHARE);
  // Waiting behind it: one whose deadline comes first is answered late without running; the
  // others run in turn once the blocked call is left behind.
  submit(lane, r, "first", false, 60s);
  submit(lane, r, "short", false, 100ms);
  submit(lane, r, "second", false, 60s);
  ASSERT_TRUE(r.waitFor("second done"));
  auto seen = r.seen();
  auto at = [&](const std::string& what) {
    return std::find(seen.begin(), seen.end(), what) - seen.begin();
  };
  EXPECT_EQ(r.count("short ran"), 0);
  EXPECT_EQ(r.count("short late"), 1);
  EXPECT_LT(at("short late"), at("hung late"));
  // The blocked call is left behind at its deadline, and its place goes to the next in turn
  // then: the next may run before the blocked call's late answer is given, never before the
  // deadline of the short one, which came earlier.
  EXPECT_LT(at("short late"), at("first ran"));
  EXPECT_LT(at("first done"), at("second ran"));
  r.open();
  ASSERT_TRUE(r.waitFor("second ended"));
  EXPECT_TRUE(noneLeftBehind(lane));
}

// Left behind, a call keeps its thread until it ends by itself. Blocking calls, each for a mount
// of its own, more than may run, each waiting one with a later deadline than the ones ahead of
// it, so that those ahead are left behind one by one while it waits: once as many are left
// behind as allowed in all, none is started any more, waiting or new, whatever its mount, and
// each is answered late without a thread. The threads held stay within the limit and that bound.
TEST(CallLane, WithAsManyLeftBehindAsAllowedNoCallIsStarted) {
  Record r;
  const CallLane::Options options{.limit = 2, .maxAbandoned = 2};
  const long threadsBefore = test::statusKb(::getpid(), "Threads");
  CallLane lane(options);
  constexpr int CALLS = 8;
  auto name = [](int i) { return "c" + std::to_string(i); };
  for (int i = 0; i < CALLS; ++i) submit(lane, r, name(i), true, 100ms + i * 300ms, 100 + i);
  for (int i = 0; i < CALLS; ++i) ASSERT_TRUE(r.waitFor(name(i) + " late"));
  // Every call started was left behind at its deadline and is held still, on a thread of its
  // own beside the lane's.
  const int held = lane.abandoned();
  const long threads = test::statusKb(::getpid(), "Threads") - threadsBefore;
  std::printf("%d blocking calls: %d started and held, %ld threads more than before the lane\n",
              CALLS, held, threads);
  EXPECT_LE(held, options.limit + options.maxAbandoned);
  EXPECT_LE(threads, 1 + options.limit + options.maxAbandoned);
  auto started = [&] {
    int n = 0;
    for (int i = 0; i < CALLS; ++i) n += r.count(name(i) + " ran");
    return n;
  };
  for (int i = 0; i < 6000 && started() < held; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(started(), held);
  // Answered before submit returns, on this thread, and never run, on a mount none was for.
  submit(lane, r, "next", false, 60s, 99);
  EXPECT_EQ(r.count("next late"), 1);
  EXPECT_EQ(r.count("next ran"), 0);
  EXPECT_EQ(lane.abandoned(), held);
  // Once those have ended, calls run again.
  r.open();
  ASSERT_TRUE(noneLeftBehind(lane));
  submit(lane, r, "after", false, 60s);
  EXPECT_TRUE(r.waitFor("after ended"));
  for (int i = 0; i < CALLS; ++i) EXPECT_EQ(r.count(name(i) + " done"), 0) << name(i);
}

// A mount that hangs holds back only its own calls: at most `perMount` of them run at once, the
// rest wait without taking the places of other mounts' calls; once one is left behind, those
// waiting and later ones for that mount are answered late without being started, while calls
// for another mount run as before; when its calls have ended, the mount runs again.
TEST(CallLane, AMountThatHangsHoldsBackOnlyItsOwnCalls) {
  Record r;
  CallLane lane({.limit = 3, .maxAbandoned = 8, .perMount = 2});
  submit(lane, r, "hung1", true, 1s, SHARE);
  submit(lane, r, "hung2", true, 60s, SHARE);
  submit(lane, r, "queued", false, 60s, SHARE);
  submit(lane, r, "local1", false, 60s, LOCAL);
  ASSERT_TRUE(r.waitFor("local1 done"));
  ASSERT_TRUE(r.waitFor("hung2 ran"));
  EXPECT_EQ(r.count("queued ran"), 0) << "more calls for one mount ran than it may run";
  // The first left behind: the one waiting for the mount is answered then, never run.
  ASSERT_TRUE(r.waitFor("hung1 late"));
  ASSERT_TRUE(r.waitFor("queued late"));
  EXPECT_EQ(r.count("queued ran"), 0);
  EXPECT_EQ(lane.abandoned(SHARE), 1);
  EXPECT_EQ(lane.abandoned(LOCAL), 0);
  // Answered before submit returns, never run; another mount's call runs, blocking ones too.
  submit(lane, r, "next", false, 60s, SHARE);
  EXPECT_EQ(r.count("next late"), 1);
  submit(lane, r, "local2", true, 60s, LOCAL);
  submit(lane, r, "local3", false, 60s, LOCAL);
  ASSERT_TRUE(r.waitFor("local2 ran"));
  ASSERT_TRUE(r.waitFor("local3 done"));
  r.open();
  for (const char* name : {"hung1", "hung2", "local2"})
    ASSERT_TRUE(r.waitFor(std::string(name) + " ended"));
  EXPECT_TRUE(noneLeftBehind(lane));
  submit(lane, r, "again", false, 60s, SHARE);
  EXPECT_TRUE(r.waitFor("again done"));
  // The one still running within its deadline when the mount was held back kept its answer.
  EXPECT_EQ(r.count("hung2 done"), 1);
  EXPECT_EQ(r.count("hung1 done") + r.count("next ran"), 0);
}

// A mount made under a folder of its own, unmounted when it goes.
class TmpfsMount {
 public:
  explicit TmpfsMount(std::string dir) : dir_(std::move(dir)) {
    // Never a mount that others see.
    ok_ = test::ownMounts() == 0 &&
          ::mount("lane-test", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") == 0;
  }
  ~TmpfsMount() {
    if (ok_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }
  // Unmounted now.
  void remove() {
    if (ok_) ::umount2(dir_.c_str(), MNT_DETACH);
    ok_ = false;
  }

 private:
  std::string dir_;
  bool ok_ = false;
};

// A path's mount is the deepest mount point among its folders, as the path is written.
TEST(CallLane, APathsMountIsFoundFromItsFolderNames) {
  const auto root = CallLane::mountOf("/");
  const auto proc = CallLane::mountOf("/proc");
  ASSERT_NE(root, CallLane::NO_MOUNT);
  ASSERT_NE(proc, root) << "/proc is a mount of its own on Linux";
  char cwd[PATH_MAX];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  const Charged cases[] = {
      {"/proc/self/status", proc},
      {"/proc/", proc},
      {"//proc//./cpuinfo", proc},
      {"/proc/../etc/passwd", CallLane::mountOf("/etc")},
      {"/etc/../proc/x", proc},
      // A folder whose name only starts like a mount point's.
      {"/procedures/a.mp3", CallLane::mountOf("/procedures")},
      {"relative/a.mp3", CallLane::mountOf(std::string(cwd) + "/relative")},
      {"", CallLane::NO_MOUNT},
  };
  for (const auto& c : cases) EXPECT_EQ(CallLane::mountOf(c.path), c.mount) << c.path;
  EXPECT_NE(CallLane::mountOf("/procedures/a.mp3"), proc);
}

// Mounts made and removed after the table was first read are seen, their points' names escaped
// as the kernel writes them (a space here).
TEST(CallLane, MountsMadeAndRemovedLaterAreSeen) {
  char tmpl[] = "/tmp/lane-mounts-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const std::string parent = tmpl, point = parent + "/a share";
  ASSERT_EQ(::mkdir(point.c_str(), 0700), 0);
  const std::string file = point + "/Music/track.mp3";
  const auto before = CallLane::mountOf(file);
  EXPECT_EQ(before, CallLane::mountOf(parent));
  {
    TmpfsMount mount(point);
    if (!mount.ok()) {
      ::rmdir(point.c_str());
      ::rmdir(parent.c_str());
      GTEST_SKIP() << "no mounts here (needs root)";
    }
    const auto mounted = CallLane::mountOf(file);
    EXPECT_NE(mounted, before);
    EXPECT_EQ(CallLane::mountOf(point), mounted);
    EXPECT_EQ(CallLane::mountOf(point + "x/track.mp3"), before);
    mount.remove();
    EXPECT_EQ(CallLane::mountOf(file), before);
  }
  ::rmdir(point.c_str());
  ::rmdir(parent.c_str());
}

// A folder of its own under /tmp, removed with what is in it (links, not what they lead to).
class Folder {
 public:
  Folder() {
    char tmpl[] = "/tmp/lane-links-XXXXXX";
    if (::mkdtemp(tmpl)) path_ = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A path's folders are followed through links, as a music folder linked to a share is: the
// path is charged to the mount its folders really are on. A folder that cannot be followed (a
// loop, a link to nothing) leaves the path on the mount it was written on.
TEST(CallLane, APathsFoldersAreFollowedThroughLinks) {
  namespace fs = std::filesystem;
  Folder dir;
  ASSERT_FALSE(dir.path().empty());
  const auto local = CallLane::mountOf(dir / "a.mp3"), proc = CallLane::mountOf("/proc/a");
  ASSERT_NE(local, proc);
  fs::create_directory(dir / "sub");
  for (const auto& [link, target] : std::vector<std::pair<std::string, std::string>>{
           {"music", "/proc"},
           {"nested", "music"},
           {"sub/up", "../music"},
           {"kernel", "/proc/sys/kernel"},
           {"version", "/proc/version"},
           {"loop1", "loop2"},
           {"loop2", "loop1"},
           {"gone", "missing"},
       })
    fs::create_symlink(target, dir / link);
  const Charged cases[] = {
      {"music/cpuinfo", proc},
      {"nested/cpuinfo", proc},
      {"sub/up/cpuinfo", proc},
      {"sub/../music/cpuinfo", proc},
      // A link on the mount it leads to, and ".." from where a link leads, not from the link.
      {"music/self/status", proc},
      {"kernel/../../cpuinfo", proc},
      // The file itself is followed too, to a file or to a folder.
      {"version", proc},
      {"music", proc},
      {"loop1/a.mp3", local},
      {"gone/a.mp3", local},
  };
  for (const auto& c : cases) EXPECT_EQ(CallLane::mountOf(dir / c.path), c.mount) << c.path;
  // From the folder the process is in.
  char cwd[PATH_MAX];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  EXPECT_EQ(CallLane::mountOf("music/cpuinfo"), proc);
  EXPECT_EQ(CallLane::mountOf("./sub/up/cpuinfo"), proc);
  ASSERT_EQ(::chdir(cwd), 0);
}

// A mount made or removed changes what a folder is: one covered by a new mount is no longer
// the link it was, and is again once the mount goes, though it was looked at just before.
TEST(CallLane, LinksToAMountAndUnderItFollowItsChanges) {
  Folder dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string point = dir / "point";
  ASSERT_EQ(::mkdir(point.c_str(), 0700), 0);
  std::filesystem::create_symlink("point", dir / "share");
  std::filesystem::create_symlink("/proc", point + "/sub");
  const auto proc = CallLane::mountOf("/proc/a");
  ASSERT_EQ(CallLane::mountOf(dir / "share/sub/cpuinfo"), proc);
  TmpfsMount mount(point);
  if (!mount.ok()) GTEST_SKIP() << "no mounts here (needs root)";
  const auto mounted = CallLane::mountOf(point + "/a.mp3");
  ASSERT_NE(mounted, CallLane::mountOf(dir / "a.mp3"));
  ASSERT_EQ(::mkdir((point + "/sub").c_str(), 0700), 0);
  EXPECT_EQ(CallLane::mountOf(dir / "share/a.mp3"), mounted);
  EXPECT_EQ(CallLane::mountOf(dir / "share/sub/a.mp3"), mounted);
  mount.remove();
  EXPECT_EQ(CallLane::mountOf(dir / "share/sub/cpuinfo"), proc);
}

// A path's file is followed through links as its folders are, as a track linked one by one
// into a local folder is: the path is charged to the mount the file really is on, through
// relative links, chains of links and links that cross mounts and come back. A file or folder
// that cannot be found is charged to the mount where its look-up fails; a loop of links, and a
// chain longer than the kernel follows, leave the path on the mount it was written on.
TEST(CallLane, APathsFileIsFollowedThroughLinks) {
  namespace fs = std::filesystem;
  Folder dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string point = dir / "share";
  ASSERT_EQ(::mkdir(point.c_str(), 0700), 0);
  TmpfsMount mount(point);
  if (!mount.ok()) GTEST_SKIP() << "no mounts here (needs root)";
  const auto local = CallLane::mountOf(dir / "a.mp3"), share = CallLane::mountOf(point + "/a.mp3");
  ASSERT_NE(local, share);
  fs::create_directory(dir / "sub");
  std::ofstream(dir / "local.mp3") << "local";
  std::ofstream(point + "/track.mp3") << "shared";
  for (const auto& [link, target] : std::vector<std::pair<std::string, std::string>>{
           {"abs.mp3", point + "/track.mp3"},
           {"rel.mp3", "share/track.mp3"},
           {"chain.mp3", "rel.mp3"},
           {"sub/up.mp3", "../chain.mp3"},
           {"root.mp3", "share"},
           // Through a link on the share, back to the local disk or on to the share again.
           {"back.mp3", "share/back.mp3"},
           {"share/back.mp3", "../local.mp3"},
           {"again.mp3", "share/again.mp3"},
           {"share/again.mp3", dir / "abs.mp3"},
           {"gone.mp3", "share/missing.mp3"},
           {"gone-folder", "share/missing"},
           {"gone-here.mp3", "missing.mp3"},
           {"loop.mp3", "loop.mp3"},
           {"ping.mp3", "share/pong.mp3"},
           {"share/pong.mp3", dir / "ping.mp3"},
       })
    fs::create_symlink(target, dir / link);
  // "deep-n", a chain of n links: 40 are as many as the kernel follows in one path.
  for (int i = 1; i <= 41; ++i)
    fs::create_symlink(i == 1 ? "share/track.mp3" : "deep-" + std::to_string(i - 1),
                       dir / ("deep-" + std::to_string(i)));
  const Charged cases[] = {
      // Absolute, relative, a chain, and a relative one from a folder below.
      {"abs.mp3", share},
      {"rel.mp3", share},
      {"chain.mp3", share},
      {"sub/up.mp3", share},
      // A link to the share's own root.
      {"root.mp3", share},
      // Across to the share and back, or on.
      {"back.mp3", local},
      {"again.mp3", share},
      // Leading nowhere: where the look-up fails.
      {"gone.mp3", share},
      {"gone-folder/a.mp3", share},
      {"gone-here.mp3", local},
      // Loops, and chains about the kernel's limit.
      {"loop.mp3", local},
      {"ping.mp3", local},
      {"deep-40", share},
      {"deep-41", local},
      // No link at all.
      {"local.mp3", local},
  };
  for (const auto& c : cases) EXPECT_EQ(CallLane::mountOf(dir / c.path), c.mount) << c.path;
}

// Threads of this process, waited for (a minute at most) to be no more than `most`.
long threadsDownTo(long most) {
  long now = test::statusKb(::getpid(), "Threads");
  for (int i = 0; i < 6000 && now > most; ++i) {
    std::this_thread::sleep_for(10ms);
    now = test::statusKb(::getpid(), "Threads");
  }
  return now;
}

// A folder on a share whose look-up never answers: the path is charged to the share after a
// moment, and later paths on the share stop there at once, not looked into again while that
// look-up is held, so the share holds one thread for it however many paths are asked for.
// When the share goes, so does that thread.
TEST(CallLane, AFolderThatDoesNotAnswerChargesItsMountAtOnce) {
  const long threadsBefore = test::statusKb(::getpid(), "Threads");
  {
    test::HungMount mount;
    if (!mount.ok()) GTEST_SKIP() << "no FUSE mount here (needs root and /dev/fuse)";
    const auto share = CallLane::mountOf(mount.path("a.mp3"));
    ASSERT_NE(share, CallLane::mountOf("/tmp/a.mp3"));
    const int answered = mount.lookups();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CallLane::mountOf(mount.path("stuck/a.mp3")), share);
    const auto first = std::chrono::steady_clock::now() - start;
    const long threadsHeld = test::statusKb(::getpid(), "Threads");
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(CallLane::mountOf(mount.path("stuck-" + std::to_string(i) + "/a.mp3")), share);
      EXPECT_EQ(CallLane::mountOf(mount.path("folder-" + std::to_string(i) + "/a.mp3")), share);
    }
    const auto later = std::chrono::steady_clock::now() - start;
    const long threads = test::statusKb(::getpid(), "Threads");
    std::printf(
        "a folder that does not answer: charged after %lld ms, ten more paths in %lld ms; "
        "threads %ld before the share, %ld with its look-up held, %ld after\n",
        (long long)std::chrono::duration_cast<std::chrono::milliseconds>(first).count(),
        (long long)std::chrono::duration_cast<std::chrono::milliseconds>(later).count(),
        threadsBefore, threadsHeld, threads);
    EXPECT_LT(first, 5s);
    EXPECT_LT(later, first);
    // Its server and the one held look-up.
    EXPECT_LE(threads, threadsBefore + 2);
    EXPECT_EQ(mount.lookups(), answered + 1);
    // Another mount's paths are followed as before.
    Folder dir;
    std::filesystem::create_symlink("/proc", dir / "music");
    EXPECT_EQ(CallLane::mountOf(dir / "music/cpuinfo"), CallLane::mountOf("/proc/a"));
  }
  EXPECT_LE(threadsDownTo(threadsBefore), threadsBefore);
}

// Files linked into a share whose server stopped answering: the first whose look-up does not
// answer is charged to the share after a moment, and every later one at once, through a chain
// of links or a relative link too, with that one look-up held for them all. A file whose look-up
// answers there is charged to the share as well, and the local files beside the links to the
// local disk.
TEST(CallLane, AFileLinkedIntoAShareThatDoesNotAnswerChargesTheShare) {
  test::HungMount mount;
  if (!mount.ok()) GTEST_SKIP() << "no FUSE mount here (needs root and /dev/fuse)";
  Folder dir;
  ASSERT_FALSE(dir.path().empty());
  const auto share = CallLane::mountOf(mount.path("")), local = CallLane::mountOf(dir / "a.mp3");
  ASSERT_NE(share, local);
  std::filesystem::create_symlink(mount.path(""), dir / "share");
  for (const auto& [link, target] : std::vector<std::pair<std::string, std::string>>{
           {"answers.mp3", mount.path("hung-a.mp3")},
           {"stuck.mp3", mount.path("stuck-a.mp3")},
           {"stuck-b.mp3", mount.path("stuck-b.mp3")},
           {"chain.mp3", "stuck-b.mp3"},
           {"relative.mp3", "share/stuck-c.mp3"},
       })
    std::filesystem::create_symlink(target, dir / link);
  std::ofstream(dir / "local.mp3") << "local";
  EXPECT_EQ(CallLane::mountOf(dir / "answers.mp3"), share);
  const int answered = mount.lookups();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CallLane::mountOf(dir / "stuck.mp3"), share);
  const auto first = std::chrono::steady_clock::now() - start;
  start = std::chrono::steady_clock::now();
  for (const char* later : {"stuck-b.mp3", "chain.mp3", "relative.mp3"})
    EXPECT_EQ(CallLane::mountOf(dir / later), share) << later;
  const auto later = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(CallLane::mountOf(dir / "local.mp3"), local);
  std::printf("a linked file that does not answer: charged after %lld ms, three more in %lld ms\n",
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(first).count(),
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(later).count());
  EXPECT_LT(first, 5s);
  EXPECT_LT(later, first);
  EXPECT_EQ(mount.lookups(), answered + 1);
}

// While a mount's calls are held back, its names are not looked up: a path on it, a file in a
// folder or one in its root, is charged to it at once; once they have ended, its names are
// followed again.
TEST(CallLane, AMountWithCallsLeftBehindIsNotLookedInto) {
  test::HungMount mount;
  if (!mount.ok()) GTEST_SKIP() << "no FUSE mount here (needs root and /dev/fuse)";
  const auto share = CallLane::mountOf(mount.path("a.mp3"));
  const int answered = mount.lookups();
  Record r;
  CallLane lane({.limit = 4, .maxAbandoned = 4});
  submit(lane, r, "read", true, 100ms, share);
  ASSERT_TRUE(r.waitFor("read late"));
  ASSERT_EQ(lane.abandoned(share), 1);
  EXPECT_EQ(CallLane::mountOf(mount.path("folder/a.mp3")), share);
  EXPECT_EQ(CallLane::mountOf(mount.path("b.mp3")), share);
  EXPECT_EQ(mount.lookups(), answered);
  r.open();
  ASSERT_TRUE(noneLeftBehind(lane));
  EXPECT_EQ(CallLane::mountOf(mount.path("other/a.mp3")), share);
  EXPECT_EQ(mount.lookups(), answered + 1);
}

// Waiting for a call: its result, what it throws, or nothing once its deadline has passed
// while it is still held.
TEST(CallLane, AwaitGivesTheResultTheFailureOrNothingAtTheDeadline) {
  Record r;
  CallLane lane({.limit = 4, .maxAbandoned = 4});
  EXPECT_EQ(lane.await<int>([token = r.token()] { return 7; }, 60s), 7);
  EXPECT_THROW(lane.await<int>(
                   [token = r.token()]() -> int { throw std::runtime_error("unreadable"); }, 60s),
               std::runtime_error);
  const auto held = lane.await<int>(
      [&r, token = r.token()] {
        r.hold();
        r.add("held ended");
        return 1;
      },
      200ms);
  EXPECT_FALSE(held);
  EXPECT_EQ(r.count("held ended"), 0);
  EXPECT_EQ(lane.abandoned(), 1);
  r.open();
  ASSERT_TRUE(r.waitFor("held ended"));
  EXPECT_TRUE(noneLeftBehind(lane));
}

}  // namespace
}  // namespace marovek

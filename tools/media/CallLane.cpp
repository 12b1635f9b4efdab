#include "tools/media/CallLane.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace marovek {

namespace {

// Mounts with calls left behind, in every lane of the process: a name on one is not looked up
// while its mount's calls are held back, as the look-up may hang as those calls do.
class HeldMounts {
 public:
  static HeldMounts& all() {
    // Never destroyed: lanes that outlive statics may still count.
    static auto* held = new HeldMounts();
    return *held;
  }
  void change(CallLane::Mount mount, int by) {
    std::lock_guard lock(m_);
    if ((abandoned_[mount] += by) <= 0) abandoned_.erase(mount);
  }
  bool held(CallLane::Mount mount) {
    std::lock_guard lock(m_);
    return abandoned_.count(mount) > 0;
  }

 private:
  std::mutex m_;
  std::map<CallLane::Mount, int> abandoned_;
};

// The mount points of this process's mount table, read again only when the kernel says the
// table changed (a mount or an unmount), so that finding a path's mount costs no read of it.
// A path's names are followed through symbolic links, each looked up on a helper thread and
// waited for briefly: a look-up that does not answer charges the path to the mount it is stuck
// on, which is not looked into again until that look-up returns. So a mount that hangs holds at
// most one helper thread, and finding a path's mount never waits long.
class MountTable {
 public:
  CallLane::Mount of(const std::string& path) {
    if (path.empty()) return CallLane::NO_MOUNT;
    std::string absolute = path;
    if (path.front() != '/') {
      char cwd[PATH_MAX];
      if (!::getcwd(cwd, sizeof cwd)) return CallLane::NO_MOUNT;
      absolute = std::string(cwd) + "/" + path;
    }
    std::unique_lock lock(m_);
    refresh();
    return mountAt(resolve(absolute, lock));
  }

 private:
  // How long a name's look-up is waited for, and how long its answer is kept.
  static constexpr auto LOOKUP_WAIT = std::chrono::milliseconds(200);
  static constexpr auto KEPT = std::chrono::seconds(2);
  static constexpr std::size_t MOST_KEPT = 4096;
  // As the kernel does, before it gives up with ELOOP.
  static constexpr int MOST_LINKS = 40;
  // Names of one path looked up, which links could make many times its own.
  static constexpr int MOST_LOOKUPS = 256;

  // What a name in a folder turned out to be.
  struct Found {
    enum Kind { PLAIN, LINK, FAILED, STUCK } kind;
    explicit Found(Kind k = FAILED) : kind(k) {}
    std::string target;
    std::chrono::steady_clock::time_point until;
  };
  struct Lookup {
    std::string path;
    bool done = false;
    Found found;
  };

  std::mutex m_;
  std::condition_variable cv_;
  int fd_ = -1;
  std::vector<std::pair<std::string, CallLane::Mount>> points_;
  std::set<std::string> pointSet_;
  // Names looked up lately, dropped when the table changes (`generation_`).
  std::map<std::string, Found> kept_;
  unsigned long generation_ = 0;
  // Mounts with a look-up under way, and those whose look-up has not answered in time.
  std::set<CallLane::Mount> busy_, stuck_;

  // The mount `p` (absolute, normal) is on by its folder names.
  CallLane::Mount mountAt(const std::string& p) const {
    CallLane::Mount found = CallLane::NO_MOUNT;
    std::size_t longest = 0;
    // Of mounts on the same point the last listed is the one on top.
    for (const auto& [point, id] : points_) {
      const bool under =
          point == "/" || p == point ||
          (p.size() > point.size() && p.starts_with(point) && p[point.size()] == '/');
      if (under && point.size() >= longest) {
        longest = point.size();
        found = id;
      }
    }
    return found;
  }

  // The path whose folder names tell the mount `absolute` is on: each of its names followed
  // through symbolic links, the file's own too (a link in a local folder to a track on a
  // share). A name that cannot be looked up (missing, unreadable) ends it there, where the
  // kernel's own look-up fails too; a loop of links leaves it as written. Under the lock.
  std::string resolve(const std::string& absolute, std::unique_lock<std::mutex>& lock) {
    const std::string lexical = std::filesystem::path(absolute).lexically_normal().string();
    if (points_.empty() || absolute.size() >= PATH_MAX || absolute.find('\0') != std::string::npos)
      return lexical;
    std::deque<std::string> rest;
    split(absolute, rest, rest.end());
    std::string at;  // followed so far, with no link in it; "" is the root
    int links = 0, lookups = 0;
    while (!rest.empty()) {
      const std::string name = std::move(rest.front());
      rest.pop_front();
      if (name == "..") {
        at.erase(std::min(at.size(), at.rfind('/')));
        continue;
      }
      std::string next = at + "/" + name;
      // Mount points are folders the table tells of.
      if (pointSet_.count(next)) {
        at = std::move(next);
        continue;
      }
      if (++lookups > MOST_LOOKUPS) return lexical;
      const Found found = look(next, mountAt(at.empty() ? "/" : at), lock);
      switch (found.kind) {
        case Found::PLAIN:
          at = std::move(next);
          break;
        case Found::LINK:
          if (++links > MOST_LINKS || found.target.empty()) return lexical;
          if (found.target.front() == '/') at.clear();
          split(found.target, rest, rest.begin());
          break;
        case Found::STUCK:
          return at.empty() ? "/" : at;
        case Found::FAILED:
          return next;
      }
    }
    return at.empty() ? "/" : at;
  }

  // The names of `path` but "" and ".", put into `into` before `where`.
  static void split(const std::string& path, std::deque<std::string>& into,
                    std::deque<std::string>::iterator where) {
    std::vector<std::string> names;
    for (std::size_t at = 0; at <= path.size();) {
      std::size_t end = path.find('/', at);
      if (end == std::string::npos) end = path.size();
      if (end > at && path.compare(at, end - at, ".") != 0)
        names.push_back(path.substr(at, end - at));
      at = end + 1;
    }
    into.insert(where, names.begin(), names.end());
  }

  // What `path` is, a name in a folder on `mount`: kept from lately, or looked up on a helper
  // thread within LOOKUP_WAIT; STUCK when the mount is not to be looked into or did not answer.
  // Under the lock, which is let go while waiting.
  Found look(const std::string& path, CallLane::Mount mount, std::unique_lock<std::mutex>& lock) {
    const auto deadline = std::chrono::steady_clock::now() + LOOKUP_WAIT;
    for (;;) {
      if (auto it = kept_.find(path); it != kept_.end()) {
        if (std::chrono::steady_clock::now() < it->second.until) return it->second;
        kept_.erase(it);
      }
      if (stuck_.count(mount) || HeldMounts::all().held(mount)) return Found(Found::STUCK);
      if (!busy_.count(mount)) break;
      // One look-up at a time on a mount: one that takes this long is stuck.
      if (!cv_.wait_until(lock, deadline, [&] { return !busy_.count(mount); })) {
        stuck_.insert(mount);
        return Found(Found::STUCK);
      }
    }
    auto job = std::make_shared<Lookup>();
    job->path = path;
    busy_.insert(mount);
    try {
      std::thread([this, job, mount, generation = generation_] {
        lookUp(job, mount, generation);
      }).detach();
    } catch (const std::system_error&) {
      busy_.erase(mount);
      return Found(Found::FAILED);
    }
    if (!cv_.wait_until(lock, deadline, [&] { return job->done; })) {
      // Until it returns, later paths stop at this mount at once.
      stuck_.insert(mount);
      return Found(Found::STUCK);
    }
    return job->found;
  }

  // On a helper thread: the one look-up of `job`, which may hang with its mount.
  void lookUp(const std::shared_ptr<Lookup>& job, CallLane::Mount mount, unsigned long generation) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(job->path.c_str(), target, sizeof target);
    const int error = n < 0 ? errno : 0;
    std::lock_guard lock(m_);
    Found& found = job->found;
    if (n >= 0 && std::size_t(n) < sizeof target) {
      found.kind = Found::LINK;
      found.target.assign(target, std::size_t(n));
    } else if (n < 0 && error == EINVAL) {
      found.kind = Found::PLAIN;  // no link: a folder, or a file that ends the path
    }
    found.until = std::chrono::steady_clock::now() + KEPT;
    job->done = true;
    busy_.erase(mount);
    stuck_.erase(mount);
    if (generation == generation_) {
      if (kept_.size() >= MOST_KEPT) kept_.clear();
      kept_[job->path] = found;
    }
    cv_.notify_all();
  }

  // The table read afresh when it is new or changed. Under the lock.
  void refresh() {
    if (fd_ >= 0) {
      // The kernel marks the file with POLLPRI when the table changed since it was last looked.
      pollfd p{fd_, POLLPRI, 0};
      if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLPRI | POLLERR))) return;
    } else {
      fd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) return;
    }
    std::string text;
    if (::lseek(fd_, 0, SEEK_SET) == 0) {
      char buf[65536];
      for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) != 0;) {
        if (n < 0) {
          if (errno == EINTR) continue;
          break;
        }
        text.append(buf, std::size_t(n));
      }
    }
    points_.clear();
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      parse(std::string_view(text).substr(at, end - at));
      at = end + 1;
    }
    pointSet_.clear();
    for (const auto& point : points_) pointSet_.insert(point.first);
    // What a name is may have changed with the mounts.
    kept_.clear();
    ++generation_;
  }

  // "36 35 98:0 /mnt1 /mnt/parent rw ...": the mount's id and, fifth, its point, with
  // space, tab, line feed and backslash written as octal escapes.
  void parse(std::string_view line) {
    std::string_view fields[5];
    for (auto& f : fields) {
      const std::size_t space = line.find(' ');
      if (space == std::string_view::npos) return;
      f = line.substr(0, space);
      line.remove_prefix(space + 1);
    }
    CallLane::Mount id = 0;
    for (char c : fields[0]) {
      if (c < '0' || c > '9' || id > (LLONG_MAX - 9) / 10) return;
      id = id * 10 + (c - '0');
    }
    std::string point;
    const std::string_view raw = fields[4];
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 3 < raw.size() &&
          std::all_of(raw.begin() + long(i) + 1, raw.begin() + long(i) + 4,
                      [](char c) { return c >= '0' && c <= '7'; })) {
        point += char((raw[i + 1] - '0') * 64 + (raw[i + 2] - '0') * 8 + (raw[i + 3] - '0'));
        i += 3;
      } else {
        point += raw[i];
      }
    }
    if (point.empty() || point.front() != '/') return;
    if (point.size() > 1 && point.back() == '/') point.pop_back();
    points_.emplace_back(std::move(point), id);
  }
};

using Deadline = std::chrono::steady_clock::time_point;

struct Entry {
  CallLane::Call call;
  std::function<void()> late;
  Deadline deadline;
  CallLane::Mount mount = CallLane::NO_MOUNT;
  CallLane::Claim claim;
  bool running = false;
  bool abandoned = false;
};
using Entries = std::vector<std::shared_ptr<Entry>>;

// A mount's calls that hold a thread.
struct Held {
  int running = 0;
  int abandoned = 0;
};

}  // namespace

struct CallLane::State {
  Options options;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Entry>> waiting;
  // Waiting or running, and not yet past their deadline.
  Entries watched;
  int running = 0;
  int abandoned = 0;
  // Only mounts with calls that hold a thread.
  std::map<Mount, Held> mounts;
  bool stop = false;
  std::thread watcher;
};

namespace {

using State = CallLane::State;

void answerLate(const Entries& entries) {
  for (const auto& e : entries)
    if (e->claim.take()) e->late();
}

void unwatch(State& s, const std::shared_ptr<Entry>& e) { std::erase(s.watched, e); }

// Forgets a mount none of whose calls holds a thread any more.
void tidy(State& s, CallLane::Mount mount) {
  auto it = s.mounts.find(mount);
  if (it != s.mounts.end() && it->second.running == 0 && it->second.abandoned == 0)
    s.mounts.erase(it);
}

// Whether calls for `mount` are answered late without being started: each call left behind
// may hold its thread for good, and one left behind on a mount says the mount may hang.
bool heldBack(const State& s, CallLane::Mount mount) {
  if (s.abandoned >= s.options.maxAbandoned) return true;
  auto it = s.mounts.find(mount);
  return it != s.mounts.end() && it->second.abandoned > 0;
}

void runCall(const std::shared_ptr<State>& s, const std::shared_ptr<Entry>& e);

// Starts waiting calls, in turn, while the limits leave room; those held back, or that get no
// thread, are answered late. Under the lock.
void fill(const std::shared_ptr<State>& s, Entries& late) {
  for (auto it = s->waiting.begin(); it != s->waiting.end();) {
    const auto e = *it;
    if (heldBack(*s, e->mount)) {
      unwatch(*s, e);
      late.push_back(e);
      it = s->waiting.erase(it);
      continue;
    }
    auto held = s->mounts.find(e->mount);
    if (s->running >= s->options.limit ||
        (held != s->mounts.end() && held->second.running >= s->options.perMount)) {
      ++it;
      continue;
    }
    it = s->waiting.erase(it);
    e->running = true;
    ++s->running;
    ++s->mounts[e->mount].running;
    try {
      std::thread([s, e] { runCall(s, e); }).detach();
    } catch (const std::system_error&) {
      e->running = false;
      --s->running;
      --s->mounts[e->mount].running;
      tidy(*s, e->mount);
      unwatch(*s, e);
      late.push_back(e);
    }
  }
}

void runCall(const std::shared_ptr<State>& s, const std::shared_ptr<Entry>& e) {
  try {
    e->call(e->claim);
  } catch (...) {
    // A call answers by itself; one that failed without answering is answered late.
  }
  Entries late;
  {
    std::lock_guard lock(s->m);
    Held& held = s->mounts[e->mount];
    if (e->abandoned) {
      --s->abandoned;
      --held.abandoned;
      HeldMounts::all().change(e->mount, -1);
    } else {
      --s->running;
      --held.running;
      unwatch(*s, e);
    }
    tidy(*s, e->mount);
    if (!s->stop) fill(s, late);
  }
  s->cv.notify_all();
  // Failed without answering, or had no thread: its late answers now.
  late.push_back(e);
  answerLate(late);
}

// Answers the calls whose deadline has passed and leaves those running behind.
void watch(const std::shared_ptr<State>& s) {
  std::unique_lock lock(s->m);
  while (!s->stop) {
    if (s->watched.empty()) {
      s->cv.wait(lock);
      continue;
    }
    const Deadline first =
        (*std::min_element(s->watched.begin(), s->watched.end(), [](const auto& a, const auto& b) {
          return a->deadline < b->deadline;
        }))->deadline;
    const Deadline now = std::chrono::steady_clock::now();
    if (now < first) {
      s->cv.wait_until(lock, first);
      continue;
    }
    Entries late;
    for (const auto& e : s->watched) {
      if (e->deadline > now) continue;
      if (e->running) {
        e->abandoned = true;
        --s->running;
        ++s->abandoned;
        Held& held = s->mounts[e->mount];
        --held.running;
        ++held.abandoned;
        HeldMounts::all().change(e->mount, 1);
      } else {
        std::erase(s->waiting, e);
      }
      late.push_back(e);
    }
    std::erase_if(s->watched, [&](const auto& e) { return e->deadline <= now; });
    fill(s, late);
    lock.unlock();
    answerLate(late);
    lock.lock();
  }
}

}  // namespace

CallLane::Mount CallLane::mountOf(const std::string& path) {
  // Never destroyed: lanes that outlive statics may still ask.
  static auto* table = new MountTable();
  return table->of(path);
}

CallLane::CallLane(Options options) : state_(std::make_shared<State>()) {
  state_->options = options;
  state_->watcher = std::thread([s = state_] { watch(s); });
}

CallLane::~CallLane() {
  {
    std::lock_guard lock(state_->m);
    state_->stop = true;
    state_->waiting.clear();
    state_->watched.clear();
  }
  state_->cv.notify_all();
  state_->watcher.join();
}

void CallLane::submit(Call call, std::function<void()> late,
                      std::chrono::steady_clock::duration deadline, Mount mount) {
  auto e = std::make_shared<Entry>();
  e->call = std::move(call);
  e->late = std::move(late);
  e->deadline = std::chrono::steady_clock::now() + deadline;
  e->mount = mount;
  Entries now;
  {
    std::lock_guard lock(state_->m);
    if (heldBack(*state_, mount)) {
      now.push_back(e);
    } else {
      state_->waiting.push_back(e);
      state_->watched.push_back(e);
      fill(state_, now);
    }
  }
  state_->cv.notify_all();
  answerLate(now);
}

int CallLane::abandoned() const {
  std::lock_guard lock(state_->m);
  return state_->abandoned;
}

int CallLane::abandoned(Mount mount) const {
  std::lock_guard lock(state_->m);
  auto it = state_->mounts.find(mount);
  return it == state_->mounts.end() ? 0 : it->second.abandoned;
}

}  // namespace marovek

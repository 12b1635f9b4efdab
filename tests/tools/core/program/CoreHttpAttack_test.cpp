// Local clients that hold connections to the core's API open, silent or sending a header byte
// every half second, or that ask for large replies and never read them, while the menu-bar app
// polls the status. Each row runs its own core in a network of its own; the app's requests are
// timed during the attack.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/NetAddress.h"
#include "platform/Socket.h"
#include "shared/JS.h"
#include "tests/Release.h"
#include "tests/tools/core/program/CoreRun.h"
#include "tools/core/process/HttpServer.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const NetAddress API = *NetAddress::parse("127.0.0.1", 47403);
// The core gives a request 5 s to arrive before it closes the connection.
constexpr double HALF_THE_REQUEST_TIMEOUT_MS = 2500.0;

// One GET /status as the app sends it, asked once more when the core ends the connection
// before a byte of the reply: the status code (0 when no whole reply came), the time to the end of
// the reply (unanswered requests count as `limit`), whether it was asked again, and for one left
// unanswered what it met, so that a failure tells where the request was lost.
struct Status {
  int code = 0;
  std::chrono::microseconds took{};
  bool again = false;
  std::string met;
};
Status status(std::chrono::seconds limit) {
  const auto began = Clock::now();
  auto since = [&] {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms",
                  std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    return std::string(text);
  };
  Status s;
  auto endedAt = began;  // when the last reply ended, before it is looked at
  for (int tries = 0; tries < 2 && s.code == 0; ++tries) {
    s.again = tries > 0;
    int fd = Socket::connectTcp(API, false);
    if (fd < 0) {
      s.met += "connect failed (" + std::string(std::strerror(errno)) + ") after " + since();
      break;
    }
    Socket::setReceiveTimeout(fd, double(limit.count()));
    const ssize_t sent =
        Socket::send(fd, "GET /status HTTP/1.1\r\nHost: 127.0.0.1:47403\r\nAccept: */*\r\n\r\n");
    const std::string sentMet = sent < 0 ? "send failed (" + std::string(std::strerror(errno)) + ")"
                                         : std::to_string(sent) + " bytes sent";
    const std::string sentAt = since();
    std::string got;
    char buf[16384];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, std::size_t(n));
    const bool timedOut = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    const std::string ended =
        n < 0 ? "receive failed (" + std::string(std::strerror(errno)) + ")" : "end of stream";
    ::close(fd);
    endedAt = Clock::now();
    // The app reads the status from the whole body: a reply cut short is no answer.
    const size_t head = got.find("\r\n\r\n");
    bool cut = false;
    if (got.rfind("HTTP/1.1 ", 0) == 0 && head != std::string::npos) {
      const std::string body = got.substr(head + 4);
      const size_t length = got.find("\r\nContent-Length: ");
      const auto parsed = JS::parse(body);
      cut = length > head || std::strtoul(got.c_str() + length + 18, nullptr, 10) != body.size() ||
            !parsed || !parsed->object();
      if (!cut) s.code = std::atoi(got.c_str() + 9);
    }
    if (s.code != 200)
      s.met += (tries ? "; asked again: " : "") + sentMet + " at " + sentAt + ", then " + ended +
               (cut ? " (a reply cut short)" : "") + " after " + since() + " with " +
               std::to_string(got.size()) + " bytes received \"" + got.substr(0, 40) + "\"";
    if (timedOut || !got.empty()) break;
  }
  s.took = s.code ? std::chrono::duration_cast<std::chrono::microseconds>(endedAt - began)
                  : std::chrono::microseconds(limit);
  return s;
}

// The sockets the process `pid` holds open, by their inode.
std::set<unsigned long> socketsOf(pid_t pid) {
  std::set<unsigned long> inodes;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    unsigned long inode = 0;
    if (!ec && std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  return inodes;
}

// The connections on the API port that the core `pid` has accepted and not closed, or only
// those of them with reply bytes waiting in the system (unsent, or not yet taken by the
// client): the attack in place, seen from the core's side. A connection the system completed
// but the core has not accepted waits in the listen queue with no descriptor of the core's,
// and is not counted.
int coreConnections(pid_t pid, bool withReplyBytes) {
  const std::set<unsigned long> held = socketsOf(pid);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  int n = 0;
  while (std::getline(in, line)) {
    unsigned slot = 0, localIp = 0, localPort = 0, remoteIp = 0, remotePort = 0, state = 0, tx = 0,
             rx = 0, timerOn = 0, uid = 0;
    unsigned long when = 0, retransmits = 0, timeout = 0, inode = 0;
    if (std::sscanf(line.c_str(), " %u: %x:%x %x:%x %x %x:%x %x:%lx %lx %u %lu %lu", &slot,
                    &localIp, &localPort, &remoteIp, &remotePort, &state, &tx, &rx, &timerOn, &when,
                    &retransmits, &uid, &timeout, &inode) == 14 &&
        localPort == 47403 && state == 1 && inode != 0 && held.count(inode) &&
        (tx > 0 || !withReplyBytes))
      ++n;
  }
  return n;
}

// The most of them over `span`, looked at every 20 ms.
int mostCoreConnections(pid_t pid, bool withReplyBytes, std::chrono::milliseconds span) {
  int most = 0;
  for (const auto end = Clock::now() + span; Clock::now() < end; std::this_thread::sleep_for(20ms))
    most = std::max(most, coreConnections(pid, withReplyBytes));
  return most;
}

// Holds `silent` connections that never send and `dripping` ones that send one more header byte
// every 0.5 s and never end the header. A connection the server closes is opened again at the
// next round, so the attack keeps its numbers for as long as it runs.
class Attack {
 public:
  Attack(int silent, int dripping) {
    for (int i = 0; i < silent + dripping; ++i) conns_.push_back({-1, i >= silent});
    thread_ = std::thread([this] { run(); });
  }
  ~Attack() {
    stop_ = true;
    thread_.join();
    for (auto& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
  }
  int dropped() const { return dropped_; }
  int open() const { return open_; }

 private:
  struct Conn {
    int fd;
    bool drips;
  };
  void run() {
    while (!stop_) {
      int n = 0;
      for (auto& c : conns_) {
        if (c.fd >= 0) {
          // The server closed it (or reset it): count, and come back.
          pollfd p{c.fd, POLLIN, 0};
          char b[256];
          if (::poll(&p, 1, 0) > 0 && ::recv(c.fd, b, sizeof b, MSG_DONTWAIT) <= 0) {
            ::close(c.fd);
            c.fd = -1;
            ++dropped_;
          }
        }
        if (c.fd < 0) {
          c.fd = Socket::connectTcp(API, true);
          if (c.fd >= 0 && c.drips) Socket::send(c.fd, "GET /status HTTP/1.1\r\nX-Drip: ");
        } else if (c.drips) {
          Socket::send(c.fd, "a");
        }
        n += c.fd >= 0;
      }
      open_ = n;
      for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(50ms);
    }
  }
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<int> dropped_{0}, open_{0};
  std::thread thread_;
};

struct Row {
  const char* name;
  int silent, dripping;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class CoreHttpAttack : public ::testing::TestWithParam<Row> {};

// The app's polling for a while: how many requests were answered with 200, and the 50th, 90th
// and 99th percentiles and the maximum of their times in milliseconds.
struct Poll {
  std::size_t sent = 0, answered = 0, askedAgain = 0;
  double p50 = 0, p90 = 0, p99 = 0, max = 0;
  std::string unanswered;  // what each unanswered request met, a line each
};
Poll poll(std::chrono::milliseconds span) {
  std::vector<std::chrono::microseconds> times;
  Poll p;
  const auto end = Clock::now() + span;
  while (Clock::now() < end) {
    Status s = status(10s);
    times.push_back(s.took);
    p.answered += s.code == 200;
    p.askedAgain += s.again;
    if (s.code != 200) p.unanswered += "\n  unanswered: " + s.met;
    std::this_thread::sleep_for(20ms);
  }
  std::sort(times.begin(), times.end());
  auto at = [&](double q) {
    return double(
               times[std::min(times.size() - 1, std::size_t(q * double(times.size())))].count()) /
           1000.0;
  };
  p.sent = times.size();
  p.p50 = at(0.5);
  p.p90 = at(0.9);
  p.p99 = at(0.99);
  p.max = double(times.back().count()) / 1000.0;
  return p;
}

TEST_P(CoreHttpAttack, StatusStaysQuickWhileConnectionsAreHeld) {
  const Row row = GetParam();
  CoreRun run;
  run.start({"--log"});
  ASSERT_TRUE(waitUntil([] { return status(2s).code == 200; }, 30s)) << run.output();

  // What this machine gives without an attack, over as long a time: the core's own periodic
  // work shows in the slowest answers of a sanitized build on a loaded machine.
  const Poll calm = poll(6s);
  Attack attack(row.silent, row.dripping);
  // The attack is in place before the first timed request.
  std::this_thread::sleep_for(600ms);
  const Poll held = poll(6s);
  // The attack in place at the end of the timed requests, seen from the core's side: as many
  // connections held open as the attack has, or as the core keeps reading at once (looked at
  // for longer than the attack takes to replace one the core closed for its time-out).
  const int open = mostCoreConnections(run.pid, false, 700ms);
  std::printf(
      "%s: calm %zu/%zu answered, ms p50 %.1f p90 %.1f p99 %.1f max %.1f; attacked %zu/%zu "
      "answered (%zu asked again), ms p50 %.1f p90 %.1f p99 %.1f max %.1f; attack connections "
      "closed by the server %d, open at the end %d; the core's connections open %d\n",
      row.name, calm.answered, calm.sent, calm.p50, calm.p90, calm.p99, calm.max, held.answered,
      held.sent, held.askedAgain, held.p50, held.p90, held.p99, held.max, attack.dropped(),
      attack.open(), open);
  EXPECT_GE(open, std::min(row.silent + row.dripping, int(HttpServer::MAX_READING)));
  EXPECT_EQ(held.answered, held.sent) << held.unanswered;
  // A server that lets a client hold it shows seconds: requests waiting for a held
  // connection's time-out, or never answered. On a machine loaded by other sanitized tests a
  // request here and there waits a few hundred milliseconds for the processor, in the calm
  // poll as in the attacked one but not at the same moments, so the bulk of the requests is
  // held to 50 ms (or four times its calm figure, the attackers' own threads competing for the
  // processor too) and the slowest one to half the time-out a held connection would cost.
  EXPECT_LE(held.p90, std::max(50.0, 4 * calm.p90));
  EXPECT_LE(held.max, HALF_THE_REQUEST_TIMEOUT_MS);
}
MAROVEK_RELEASE_TOO(CoreHttpAttack, StatusStaysQuickWhileConnectionsAreHeld);

INSTANTIATE_TEST_SUITE_P(Rows, CoreHttpAttack,
                         ::testing::Values(Row{"silent8", 8, 0}, Row{"silent16", 16, 0},
                                           Row{"dripping8", 0, 8},
                                           Row{"silent64dripping64", 64, 64}),
                         [](const auto& info) { return std::string(info.param.name); });

// Resident memory of a process in MB, 0 when it cannot be read.
long rssMb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  return 0;
}

// A blocking connection with the smallest receive buffer the system gives, so that a reply
// stays with the sender; -1 when it cannot be made.
int tinyConnection() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  Socket::setReceiveBuffer(fd, 1);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(47403);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Keeps `held` connections that asked for `target` and never read the reply, opening a new one
// as soon as the server closes one (a reset, or the end of what it sends), so that the server
// always has as many as the attack can hold. Beside them `loops` threads send the same complete
// request on a new connection every `gap` and close it unread.
class ReplyAttack {
 public:
  ReplyAttack(std::string target, int held, int loops, std::chrono::microseconds gap)
      : request_("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:47403\r\n\r\n"),
        held_(held),
        gap_(gap) {
    threads_.emplace_back([this] { hold(); });
    for (int i = 0; i < loops; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~ReplyAttack() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  long sent() const { return sent_; }
  // Held connections, and those of them with reply bytes waiting unread, at the last count.
  int open() const { return open_; }
  int unread() const { return unread_; }
  // Held connections the server has closed.
  long closed() const { return closed_; }

 private:
  int ask() {
    int fd = tinyConnection();
    if (fd >= 0 && Socket::send(fd, request_) > 0) ++sent_;
    return fd;
  }
  void hold() {
    std::vector<pollfd> fds;
    while (!stop_) {
      while (fds.size() < size_t(held_) && !stop_)
        if (int fd = ask(); fd >= 0) fds.push_back({fd, POLLRDHUP, 0});
      ::poll(fds.data(), fds.size(), 10);
      int waiting = 0;
      for (auto& p : fds) {
        int bytes = 0;
        waiting += ::ioctl(p.fd, FIONREAD, &bytes) == 0 && bytes > 0;
        if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
          ::close(p.fd);
          p.fd = -1;
          ++closed_;
        }
      }
      std::erase_if(fds, [](const pollfd& p) { return p.fd < 0; });
      open_ = int(fds.size());
      unread_ = waiting;
    }
    for (auto& p : fds) ::close(p.fd);
  }
  void loop() {
    for (auto next = Clock::now(); !stop_; next += gap_) {
      std::this_thread::sleep_until(next);
      if (int fd = ask(); fd >= 0) ::close(fd);
    }
  }

  const std::string request_;
  const int held_;
  const std::chrono::microseconds gap_;
  std::atomic<bool> stop_{false};
  std::atomic<long> sent_{0}, closed_{0};
  std::atomic<int> open_{0}, unread_{0};
  std::vector<std::thread> threads_;
};

// A history day far bigger than a night's, so that each reply is over a megabyte.
void writeHistoryDay(const std::string& home, const std::string& day, int rows) {
  const std::string dir = home + "/Music/MAROVEK History/";
  std::filesystem::create_directories(dir);
  std::ofstream out(dir + day + ".csv", std::ios::binary);
  out << "Time,Deck,Artist,Title,BPM,Track BPM,Key,File\n";
  for (int i = 0; i < rows; ++i)
    out << "21:07:00," << i % 4 + 1 << ",Artist " << i << ",Title of the track number " << i
        << ",124.0,124,8A,/home/dj/Music/Artist " << i << " - Title of the track number " << i
        << ".mp3\n";
}

struct ReplyRow {
  const char* name;
  const char* target;
  int held, loops;
  std::chrono::microseconds gap;
};

void PrintTo(const ReplyRow& row, std::ostream* os) { *os << row.name; }

class CoreHttpReplyAttack : public ::testing::TestWithParam<ReplyRow> {};

TEST_P(CoreHttpReplyAttack, StatusStaysQuickAndMemoryBoundedWhileRepliesAreLeftUnread) {
  const ReplyRow row = GetParam();
  CoreRun run;
  writeHistoryDay(run.dir.path, "2025-01-10", 6000);
  // Blocks the address sanitizer holds back after their release would count as resident.
  const char* asan = std::getenv("ASAN_OPTIONS");
  run.start({"--log"}, {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=4"}});
  ASSERT_TRUE(waitUntil([] { return status(2s).code == 200; }, 30s)) << run.output();
  const size_t replyBytes = api("GET", row.target).second.size();
  ASSERT_GT(replyBytes, 1000000u);

  const Poll calm = poll(6s);
  const long rssCalm = rssMb(run.pid);
  long rssPeak = rssCalm;
  std::atomic<bool> polled{false}, timing{false};
  std::atomic<int> waiting{0};
  std::thread sample([&] {
    for (int i = 0; !polled; ++i) {
      if (i % 5 == 0) rssPeak = std::max(rssPeak, rssMb(run.pid));
      if (timing) waiting = std::max(waiting.load(), coreConnections(run.pid, true));
      std::this_thread::sleep_for(20ms);
    }
  });
  ReplyAttack attack(row.target, row.held, row.loops, row.gap);
  std::this_thread::sleep_for(600ms);
  const long sentBefore = attack.sent();
  timing = true;
  const Poll held = poll(6s);
  // The attack in place while the requests were timed: requests still coming, and the core
  // writing replies that are left unread, as many as it writes at once (looked at every 20 ms:
  // with a reply closed and the next one still being made, the count dips for a moment; the
  // attack's own count of what it holds dips on a loaded machine while it is slow to replace
  // what the core closed).
  const long sentDuring = attack.sent() - sentBefore;
  const int open = attack.open(), unread = attack.unread();
  polled = true;
  sample.join();
  std::printf(
      "%s: reply %zu bytes; calm %zu/%zu answered, ms p50 %.1f p90 %.1f p99 %.1f max %.1f; "
      "attacked %zu/%zu answered (%zu asked again), ms p50 %.1f p90 %.1f p99 %.1f max %.1f; "
      "attack requests during the poll %ld, held %d, of them with reply bytes unread %d, closed "
      "by the server %ld; core RSS calm %ld MB, peak %ld MB; the core's connections with reply "
      "bytes waiting %d\n",
      row.name, replyBytes, calm.answered, calm.sent, calm.p50, calm.p90, calm.p99, calm.max,
      held.answered, held.sent, held.askedAgain, held.p50, held.p90, held.p99, held.max,
      sentDuring, open, unread, attack.closed(), rssCalm, rssPeak, waiting.load());
  EXPECT_GT(sentDuring, 100);
  EXPECT_GE(waiting, int(HttpServer::MAX_WRITING));
  EXPECT_GT(unread, 0);
  EXPECT_EQ(held.answered, held.sent) << held.unanswered;
  // The app's requests wait behind the attack's own in the system's queue of new connections:
  // tens of milliseconds, a few hundred on a 2-core machine loaded by other sanitized tests, now
  // and then more while the processor is taken. Requests piling up on the main queue behind
  // large replies being made would cost seconds, to most of them.
  EXPECT_LE(held.p90, std::max(500.0, 8 * calm.p90));
  EXPECT_LE(held.max, HALF_THE_REQUEST_TIMEOUT_MS);
  // Far below a copy of the reply for each request of the attack.
  EXPECT_LE(rssPeak - rssCalm, long(40 * replyBytes / 1000000));
}
MAROVEK_RELEASE_TOO(CoreHttpReplyAttack, StatusStaysQuickAndMemoryBoundedWhileRepliesAreLeftUnread);

// More connections than the server writes replies to at once, each replaced as soon as the
// server closes it, and a request every 2 ms besides.
INSTANTIATE_TEST_SUITE_P(Rows, CoreHttpReplyAttack,
                         ::testing::Values(ReplyRow{"history64loop2ms", "/history?day=2025-01-10",
                                                    64, 1, 2000us}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace marovek::test

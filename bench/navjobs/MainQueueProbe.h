#pragma once
// What the navigator's main-queue benchmarks watch: the core they run on, the longest piece of
// its work on the main queue (the event loop's task timer), GET /status polled every 10 ms over
// the real server, and the process's memory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "platform/EventLoop.h"
#include "platform/Queue.h"
#include "tools/core/Core.h"
#include "tools/core/library/Prefs.h"
#include "tools/core/process/HttpServer.h"

namespace marovek::bench {

// One core for every benchmark of the binary, with a support folder of its own.
inline std::shared_ptr<Core> benchCore() {
  static std::shared_ptr<Core> core = [] {
    auto dir = std::filesystem::temp_directory_path() / "navjobs-bench";
    std::filesystem::create_directories(dir);
    ::setenv("MAROVEK_SUPPORT_DIR", dir.c_str(), 1);
    Library::prefOverride() = std::map<std::string, std::string, std::less<>>{};
    auto c = Core::create("bench", false, false);
    c->log = [](std::string_view) {};
    return c;
  }();
  return core;
}

// The pieces of main-queue work timed while `watch()` is on.
struct Tasks {
  static inline int64_t longestNs = 0;
  // The most CPU time one piece took: a piece's time is more when the main thread waited for a
  // processor while other threads (Serato's, the poller, the reads aside) had them.
  static inline int64_t longestCpuNs = 0;
  static inline int64_t over10ms = 0;
  // The piece that sends the open list to the phones, when a benchmark counts it on its own
  // (sendsList set by the piece): how lists are paced to phones is measured by the Link's benches.
  static inline bool sendsList = false;
  static inline int64_t longestListSendNs = 0;
  // The bench's own pieces of work (drawing a screen, reading the panel it starts from) are not
  // the core's.
  static inline bool ofBench = false;

  static void note(int64_t ns, int64_t cpuNs) {
    if (std::exchange(ofBench, false)) return;
    if (std::exchange(sendsList, false)) {
      longestListSendNs = std::max(longestListSendNs, ns);
      return;
    }
    longestCpuNs = std::max(longestCpuNs, cpuNs);
    longestNs = std::max(longestNs, ns);
    over10ms += ns > 10'000'000 ? 1 : 0;
  }
  static void watch(bool on) {
    if (on) longestNs = longestCpuNs = over10ms = longestListSendNs = 0;
    Queue::main().loop()->timeTasks(on ? note : nullptr);
  }
};

// One GET /status on a connection of its own: milliseconds until the answer is read whole.
inline double statusMs(int port) {
  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  double ms = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET /status HTTP/1.1\r\nHost: 127.0.0.1:47403\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      ssize_t n, total = 0;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) total += n;
      if (n == 0 && total > 0)
        ms = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
    }
  }
  ::close(fd);
  return ms;
}

// The core's real status server, polled every 10 ms from a thread of its own between start()
// and stop() (which lets the main queue answer the poll under way).
class StatusPoller {
 public:
  explicit StatusPoller(std::shared_ptr<Core> core) : http_(HttpServer::make()) {
    std::weak_ptr<Core> weak = core;
    http_->handle = [weak](HttpReq req, HttpReply reply) {
      if (auto c = weak.lock()) return c->route(req, std::move(reply));
      reply(404, std::nullopt);
    };
    http_->start(0);
  }
  void start() {
    stop_ = false;
    polled_ = false;
    thread_ = std::thread([this] {
      while (!stop_) {
        const double ms = statusMs(http_->port());
        if (ms < 0)
          ++failed;
        else
          slowest = std::max(slowest, ms), ++polls;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      polled_ = true;
    });
  }
  void stop() {
    stop_ = true;
    Queue::runMainUntil([&] { return polled_.load(); }, std::chrono::seconds(10));
    thread_.join();
  }
  double slowest = 0;
  int polls = 0, failed = 0;

 private:
  std::shared_ptr<HttpServer> http_;
  std::thread thread_;
  std::atomic<bool> stop_{false}, polled_{false};
};

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"); -1 when it cannot be read.
inline long statusKb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// Starts the peak resident size (VmHWM) afresh from the present one.
inline bool resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

}  // namespace marovek::bench

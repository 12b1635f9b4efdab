#pragma once
// A navigator on a core in process, on a virtual clock, with a watcher stand-in: a UDP socket
// on the watcher's command port that records every command, and a sender on an ephemeral
// loopback port for reports. The phone messages are decoded as they go out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/Queue.h"
#include "platform/VirtualClock.h"
#include "shared/Base64.h"
#include "shared/JS.h"
#include "tools/core/Core.h"
#include "tools/core/nav/Lib.h"

namespace marovek::test {

inline int loopbackUdp(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void sendTo(int fd, const std::string& text, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

class TempHome {
 public:
  TempHome() {
    std::string t = (std::filesystem::temp_directory_path() / "nav-XXXXXX").string();
    dir = ::mkdtemp(t.data());
    std::filesystem::create_directories(dir + "/support");
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("MAROVEK_SUPPORT_DIR", (dir + "/support").c_str(), 1);
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void write(const std::string& rel, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(dir + "/" + rel).parent_path());
    std::ofstream(dir + "/" + rel) << text;
  }
  std::string dir;
};

class NavFixture {
 public:
  NavFixture() {
    ::setenv("MAROVEK_NOWATCH", "1", 1);
    watcher = loopbackUdp(Lib::PORT_OUT);
    reporter = loopbackUdp(0);
    core->log = [this](std::string_view l) { logs.emplace_back(l); };
    core->phone->setOutputs({[this](std::span<const uint8_t> b) {
      if (auto js = update(b)) msgs.push_back(std::move(*js));
    }});
  }
  // The library update a phone message carries, or none.
  static std::optional<JS> update(std::span<const uint8_t> b) {
    std::string s(b.begin(), b.end());
    if (s.size() < 4 || s.compare(0, 4, "\x7DKQ\x07") != 0) return std::nullopt;
    auto json = Base64::decode(s.substr(4));
    return json ? JS::parse(*json) : std::nullopt;
  }
  ~NavFixture() {
    if (lib) {
      core->lib.reset();
      lib.reset();
    }
    ::close(watcher);
    ::close(reporter);
    ::unsetenv("MAROVEK_NOWATCH");
    ::unsetenv("MAROVEK_LIBWATCH");
  }
  void make(bool start = true) {
    lib = std::make_shared<Lib>(*core);
    core->lib = lib;
    lib->process = [] { return std::nullopt; };
    lib->runningApp = [] { return std::nullopt; };
    lib->dbFile = home.dir + "/none/master.sqlite";
    // The database passes read and apply within the tick that runs them, so that steps of the
    // virtual clock see their effects; tests of the reads aside turn this off.
    lib->syncInline = true;
    if (start) lib->start();
  }
  // Commands the watcher stand-in received since the last call.
  std::vector<std::string> cmds() {
    std::vector<std::string> out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(watcher, buf, sizeof buf, 0);
      if (n < 0) break;
      out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Sends a report and lets the navigator read it.
  void report(const std::string& text) {
    sendTo(reporter, text, Lib::PORT_IN);
    Queue::runMainFor(std::chrono::milliseconds(20));
  }
  // The "k" values of the phone messages since the last call.
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& m : msgs) out.push_back(jsStr(m["k"]));
    msgs.clear();
    return out;
  }
  bool logged(std::string_view prefix) const {
    for (const auto& l : logs)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  size_t count(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& l : logs) n += l.rfind(prefix, 0) == 0;
    return n;
  }

  TempHome home;
  VirtualClock clock{1.7e12};
  std::shared_ptr<Core> core = Core::create("test", false, false);
  std::shared_ptr<Lib> lib;
  int watcher = -1;
  int reporter = -1;
  std::vector<std::string> logs;
  std::vector<JS> msgs;
};

}  // namespace marovek::test

#pragma once
// The built core with its fake children and the fake watcher, for the navigator's end-to-end
// tests: what the phones and the watcher got, and the watcher's command port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/Base64.h"
#include "shared/JS.h"
#include "tests/tools/core/program/CoreRun.h"
#include "tests/tools/core/wifi/FakeChildren.h"

namespace marovek::test {

using Strings = std::vector<std::string>;

// A Link line carrying a phone's library screen shown (1) or closed (0).
inline std::string libOpen(const std::string& from, bool shown) {
  const std::string m = std::string("\x7DKQ\x25", 4) + (shown ? '\x01' : '\x00');
  return "send " + JS(JS::Object{{"cmd", Base64::encode(m)}, {"from", from}}).text() + "\n";
}

// A phone showing its library screen says so again every 3 s (a silent one is dropped).
inline std::string keepsOpen(const std::string& from) {
  return "every 3000 " + libOpen(from, true);
}

inline const std::string TWO_PHONES =
    "send {\"state\":{\"devices\":[{\"id\":\"A\",\"trusted\":true,\"conn\":true,\"online\":true},"
    "{\"id\":\"B\",\"trusted\":true,\"conn\":true,\"online\":true}],"
    "\"addresses\":[\"127.0.0.1\"],\"connected\":true}}\n";

// The watcher's command port on loopback.
inline sockaddr_in watcherPort() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(47405);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A datagram to the watcher, as the core's commands come: "quit", or a gate of its script.
inline void tellWatcher(const std::string& text) {
  const sockaddr_in a = watcherPort();
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  ::close(fd);
}

// The library message a line of the fake Link's record sends to the phones, if any.
inline std::optional<JS> libraryMessage(std::string_view line) {
  auto v = JS::parse(line);
  const JS* s = v ? (*v)["send"] : nullptr;
  if (!s || !s->string()) return std::nullopt;
  auto bytes = Base64::decode(*s->string());
  if (!bytes || bytes->size() < 4 || bytes->compare(0, 4, "\x7DKQ\x07") != 0) return std::nullopt;
  auto json = Base64::decode(bytes->substr(4));
  return json ? JS::parse(*json) : std::nullopt;
}

// One run of the core with its fake children, and what the phones and the watcher got.
struct NavRun {
  // Runs the core; the Link script waits for go(n) before step n.
  void start(const std::string& link, const std::string& watcherScript, CoreRun::Env env = {}) {
    kids.script("link", 1, TWO_PHONES + link);
    std::ofstream(core.dir.path + "/watcher.script") << watcherScript;
    // The caller's entries come last and win (a real Bridge, say).
    CoreRun::Env all{{"MAROVEK_BRIDGE", kids.wrapper("bridge")},
                     {"MAROVEK_LINK", kids.wrapper("link")},
                     {"MAROVEK_LIBWATCH", MAROVEK_BINARY_DIR "/bin/fake_watcher"},
                     {"FAKE_WATCHER_SCRIPT", core.dir.path + "/watcher.script"},
                     {"FAKE_WATCHER_RECORD", core.dir.path + "/watcher.rec"}};
    all.insert(all.end(), env.begin(), env.end());
    core.start({}, all);
  }
  std::string until(int n) const { return "until " + kids.dir + "/go" + std::to_string(n) + "\n"; }
  void go(int n) const { std::ofstream(kids.dir + "/go" + std::to_string(n)); }

  // The library messages the core has sent to the phones, in order.
  std::vector<JS> messages() const {
    std::vector<JS> out;
    for (const auto& l : kids.record("link", 1))
      if (auto js = libraryMessage(l)) out.push_back(std::move(*js));
    return out;
  }
  Strings texts() const {
    Strings out;
    for (const auto& m : messages()) out.push_back(m.text());
    return out;
  }
  Strings kinds(size_t from = 0) const {
    Strings out;
    const auto all = messages();
    for (size_t i = from; i < all.size(); ++i) out.push_back(jsStr(all[i]["k"]));
    return out;
  }
  // Every command the watcher received.
  Strings commands() const {
    Strings out;
    std::ifstream in(core.dir.path + "/watcher.rec");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  size_t count(const Strings& v, const std::string& s) const {
    return static_cast<size_t>(std::count(v.begin(), v.end(), s));
  }
  size_t logged(const std::string& text) const {
    const std::string out = core.output();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
  bool hasMessage(const std::string& text) const {
    const auto t = texts();
    return std::find(t.begin(), t.end(), text) != t.end();
  }

  void stop() {
    if (core.pid > 0) {
      ::kill(core.pid, SIGTERM);
      EXPECT_TRUE(core.wait(std::chrono::seconds(10)));
    }
  }

  FakeChildren kids;
  CoreRun core;
};

// Told to quit, the watcher has gone: its command port is free (bounded). A watcher outlives
// its core by 15 s of silence, and a run after this one needs the port.
inline bool watcherGone() {
  tellWatcher("quit");
  return waitUntil(
      [&] {
        const sockaddr_in a = watcherPort();
        const int b = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const bool free = ::bind(b, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        ::close(b);
        return free;
      },
      std::chrono::seconds(20));
}

}  // namespace marovek::test

#include "tests/link/Crowd.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace marovek::test {

Crowd::Crowd(size_t count, size_t perAddress, Script script, std::string net)
    : slots_(count), perAddress_(perAddress), script_(std::move(script)), net_(std::move(net)) {}

Crowd::~Crowd() {
  for (auto& s : slots_) drop(s);
}

void Crowd::drop(Slot& s) {
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
}

void Crowd::connect(size_t i) {
  Slot& s = slots_[i];
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, (net_ + std::to_string(1 + i / perAddress_)).c_str(), &local.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(47401);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    drop(s);
    return;
  }
  s.connected = false;
  s.script = script_(i, s.dials++);
  s.sent = 0;
  ++dials_;
}

void Crowd::dial(bool redial, size_t handshakes) {
  size_t waiting = 0;
  for (const auto& s : slots_) waiting += s.fd >= 0 && !s.connected;
  for (size_t i = 0; i < slots_.size() && waiting < handshakes; ++i)
    if (slots_[i].fd < 0 && (redial || slots_[i].dials == 0)) {
      connect(i);
      ++waiting;
    }
}

void Crowd::step() {
  size_t open = 0, held = 0;
  char scratch[4096];
  for (auto& s : slots_) {
    if (s.fd < 0) continue;
    while (s.sent < s.script.size()) {
      ssize_t n = ::send(s.fd, s.script.data() + s.sent, s.script.size() - s.sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      s.sent += static_cast<size_t>(n);
    }
    bool closed = false;
    while (true) {
      ssize_t n = ::recv(s.fd, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n > 0) continue;
      closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
      break;
    }
    if (closed) {
      drop(s);
      ++closed_;
      continue;
    }
    // Connected, and every byte sent was taken by the Link's host.
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (!s.connected)
      s.connected = ::getpeername(s.fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
    int queued = -1;
    if (s.connected && s.sent == s.script.size() && ::ioctl(s.fd, SIOCOUTQ, &queued) == 0 &&
        queued == 0) {
      ++open;
      held += s.script.size();
    }
  }
  open_ = open;
  held_ = held;
}

void Crowd::run(const std::atomic<bool>& stop, bool redial) {
  while (!stop) {
    if (redial) dial(true, HANDSHAKES);
    step();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace marovek::test

/*
 * Drives many non-blocking loopback TCP clients from one epoll set, each sending its script and
 * then staying open. Empty slots are filled by dial through connect, while step passes woken slots
 * to serve, drops those that ended and refreshes the tallies. One thread must do the dialling and
 * stepping, since the slots have no lock; other threads read the atomic totals.
 */
#include "tests/link/Crowd.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace marovek::test {

Crowd::Crowd(size_t count, size_t perAddress, Script script, std::string net)
    : slots_(count),
      perAddress_(perAddress),
      script_(std::move(script)),
      net_(std::move(net)),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

Crowd::~Crowd() {
  for (auto& s : slots_) drop(s);
  if (epoll_ >= 0) ::close(epoll_);
}

void Crowd::drop(Slot& s) {
  if (s.fd >= 0) ::close(s.fd);
  // Marks the slot free for dial; the close has also taken the socket out of the epoll set.
  s.fd = -1;
}

void Crowd::connect(size_t i) {
  Slot& s = slots_[i];
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // With perAddress_ 100, slots 0 to 99 share final number 1 and slot 100 starts 2.
  inet_pton(AF_INET, (net_ + std::to_string(1 + i / perAddress_)).c_str(), &local.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(47401);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // Every change of the socket wakes the crowd: connected, room to send, bytes or the end.
  epoll_event ev{};
  // Edge-triggered, so serve has to send and read until the socket would block, or the slot may
  // not wake again.
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = i;
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) ||
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd, &ev) != 0) {
    drop(s);
    return;
  }
  s.connected = false;
  s.script = script_(i, s.dials++);
  s.sent = 0;
  s.answered = false;
  ++dials_;
}

void Crowd::dial(bool redial, size_t handshakes) {
  size_t waiting = 0;
  for (const auto& s : slots_) waiting += s.fd >= 0 && !(paceByAnswers ? s.answered : s.connected);
  for (size_t i = 0; i < slots_.size() && waiting < handshakes; ++i)
    if (slots_[i].fd < 0 && (redial || slots_[i].dials == 0)) {
      connect(i);
      // Counted even if connect failed, which bounds the attempts in one call.
      ++waiting;
    }
}

bool Crowd::serve(Slot& s) {
  while (s.sent < s.script.size()) {
    ssize_t n = ::send(s.fd, s.script.data() + s.sent, s.script.size() - s.sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    // A full buffer or an unfinished handshake stops here; sent keeps the place for the next wake.
    if (n <= 0) break;
    s.sent += static_cast<size_t>(n);
  }
  char scratch[4096];
  while (true) {
    ssize_t n = ::recv(s.fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) {
      s.answered = true;
      continue;
    }
    // A refused or reset connection ends the slot just as an orderly close does.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
    break;
  }
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (!s.connected)
    s.connected = ::getpeername(s.fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
  return true;
}

void Crowd::step(int waitMs) {
  epoll_event events[256];
  int n = ::epoll_wait(epoll_, events, 256, waitMs);
  while (n > 0) {
    for (int k = 0; k < n; ++k) {
      Slot& s = slots_[events[k].data.u64];
      if (s.fd >= 0 && !serve(s)) {
        drop(s);
        ++closed_;
      }
    }
    // A full batch may have left more ready: 600 sockets come as 256, 256 and 88.
    n = n == 256 ? ::epoll_wait(epoll_, events, 256, 0) : 0;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - countedAt_ >= COUNT_EVERY) {
    countedAt_ = now;
    count();
  }
}

void Crowd::count() {
  size_t open = 0, held = 0, answered = 0;
  for (auto& s : slots_) {
    if (s.fd < 0) continue;
    answered += s.answered;
    // Connected, and every byte sent was taken by the Link's host.
    int queued = -1;
    if (s.connected && s.sent == s.script.size() && ::ioctl(s.fd, SIOCOUTQ, &queued) == 0 &&
        queued == 0) {
      ++open;
      held += s.script.size();
    }
  }
  // Stored after the scan, so readers never see a partial sum.
  open_ = open;
  held_ = held;
  answered_ = answered;
}

void Crowd::run(const std::atomic<bool>& stop, bool redial, size_t handshakes) {
  while (!stop) {
    // Without redial nothing is dialled here, so the caller dials beforehand.
    if (redial) dial(true, handshakes);
    step(2);
  }
}

}  // namespace marovek::test

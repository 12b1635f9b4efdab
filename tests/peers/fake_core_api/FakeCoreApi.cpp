#include "tests/peers/fake_core_api/FakeCoreApi.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "platform/Socket.h"
#include "tests/tools/app/ReadRequest.h"

namespace marovek::test {

using app::readRequest;

FakeCoreApi::FakeCoreApi(uint16_t fixedPort) {
  listen_ = Socket::listenTcp({.host = "127.0.0.1", .port = fixedPort, .nonBlocking = false});
  port = static_cast<uint16_t>(Socket::boundPort(listen_));
  thread_ = std::thread([this] { serve(); });
}

FakeCoreApi::~FakeCoreApi() {
  stop_ = true;
  ::shutdown(listen_, SHUT_RDWR);
  thread_.join();
  {
    // Connections still being read (a client that never sent its request) end too.
    std::lock_guard l(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) w.join();
  for (int fd : open_) ::close(fd);
  ::close(listen_);
}

void FakeCoreApi::route(const std::string& path, Answer answer) {
  route(path, [answer](const Request&) { return answer; });
}

void FakeCoreApi::route(const std::string& path, Handler handler) {
  std::lock_guard l(mu_);
  routes_[path] = std::move(handler);
}

std::vector<FakeCoreApi::Request> FakeCoreApi::requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

std::vector<FakeCoreApi::Request> FakeCoreApi::requests(const std::string& path) const {
  std::vector<Request> out;
  for (auto& r : requests())
    if (r.path() == path) out.push_back(r);
  return out;
}

size_t FakeCoreApi::answered(const std::string& path) const {
  std::lock_guard l(mu_);
  auto it = answered_.find(path);
  return it == answered_.end() ? 0 : it->second;
}

void FakeCoreApi::clear() {
  std::lock_guard l(mu_);
  requests_.clear();
}

void FakeCoreApi::serve() {
  while (!stop_) {
    int fd = Socket::accept(listen_, nullptr, false);
    if (fd < 0) return;
    // Each connection on its own thread, so a delayed answer holds up no other request.
    std::lock_guard l(mu_);
    open_.insert(fd);
    workers_.emplace_back([this, fd] { answer(fd); });
  }
}

void FakeCoreApi::answer(int fd) {
  std::string in = readRequest(fd);
  std::string line = in.substr(0, in.find("\r\n"));
  Request r;
  r.method = line.substr(0, line.find(' '));
  std::string rest = line.substr(line.find(' ') + 1);
  r.target = rest.substr(0, rest.rfind(" HTTP/"));
  size_t head = in.find("\r\n\r\n");
  r.body = head == std::string::npos ? "" : in.substr(head + 4);
  Answer a{404, "{}"};
  {
    std::lock_guard l(mu_);
    requests_.push_back(r);
    auto it = routes_.find(r.path());
    if (it != routes_.end()) a = it->second(r);
    if (a.silent) return;  // closed when the fake ends
  }
  if (a.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(a.delayMs));
  std::string out = a.junk ? std::string("\x01\x02 not http\r\n\r\n")
                           : "HTTP/1.1 " + std::to_string(a.status) +
                                 " X\r\nConnection: close\r\nContent-Length: " +
                                 std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
  ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  std::lock_guard l(mu_);
  open_.erase(fd);
  ::close(fd);
  ++answered_[r.path()];
}

}  // namespace marovek::test

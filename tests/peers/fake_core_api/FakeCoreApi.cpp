/*
 * Serves canned HTTP replies from a table of handlers keyed by path. Fixed answers are wrapped as
 * handlers, so there is one way to look a reply up, and accept and refuse layer a POST reply over
 * whatever handler the path had. A connection's thread parses the request, records it and picks
 * the reply under mu_, then waits and sends without the lock. Tests read the record and the counts
 * through the same lock.
 */
#include "tests/peers/fake_core_api/FakeCoreApi.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/tools/app/ReadRequest.h"

namespace marovek::test {

using app::readRequest;

FakeCoreApi::FakeCoreApi(uint16_t fixedPort) {
  // Each connection on its own thread, so a delayed answer holds up no other request.
  server_.start(fixedPort, [this](int fd) { answer(fd); });
  port = server_.port();
}

// Connections still being read (a client that never sent its request) end too.
FakeCoreApi::~FakeCoreApi() { server_.stop(); }

void FakeCoreApi::route(const std::string& path, Answer answer) {
  route(path, [answer](const Request&) { return answer; });
}

void FakeCoreApi::route(const std::string& path, Handler handler) {
  std::lock_guard l(mu_);
  routes_[path] = std::move(handler);
}

void FakeCoreApi::answerPosts(const std::string& path, Answer posts) {
  std::lock_guard l(mu_);
  Handler before;
  if (auto it = routes_.find(path); it != routes_.end()) before = it->second;
  // The earlier handler is copied into the new one, so a GET still reaches it. Without one, all
  // methods get the POST answer.
  routes_[path] = [before, posts](const Request& r) {
    if (r.method == "POST" || !before) return posts;
    return before(r);
  };
}

void FakeCoreApi::accept(const std::string& path) {
  answerPosts(path, Answer{200, R"({"ok":true})"});
}

void FakeCoreApi::refuse(const std::string& path, const std::string& reason) {
  std::string text;
  for (char c : reason) {
    if (c == '"' || c == '\\') text += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned>(c));
      text += u;
    } else {
      text += c;
    }
  }
  answerPosts(path, Answer{200, R"({"ok":false,"error":")" + text + "\"}"});
}

std::vector<FakeCoreApi::Request> FakeCoreApi::requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

std::vector<FakeCoreApi::Request> FakeCoreApi::requests(const std::string& path) const {
  std::vector<Request> out;
  // The inner requests() takes mu_, which is not recursive: locking it here too would deadlock.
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
    // The handler runs with mu_ held, so it must not call back into methods that lock it, such as
    // route or requests.
    if (it != routes_.end()) a = it->second(r);
    if (a.silent) return;  // closed when the fake ends
  }
  if (a.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(a.delayMs));
  std::string out = a.junk ? std::string("\x01\x02 not http\r\n\r\n")
                           : "HTTP/1.1 " + std::to_string(a.status) +
                                 " X\r\nConnection: close\r\nContent-Length: " +
                                 std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
  ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  server_.close(fd);
  // Counted after the close, so a test that sees the count rise knows the connection has ended.
  std::lock_guard l(mu_);
  ++answered_[r.path()];
}

}  // namespace marovek::test

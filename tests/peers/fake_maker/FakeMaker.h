// The maker's web host as the app's report upload meets it: HTTPS/1.1 on an ephemeral
// 127.0.0.1 port, with a certificate for 127.0.0.1 made (with its key) when the fake starts and
// written to `certFile`, for the client to trust through SSL_CERT_FILE. Every request is
// recorded whole (method, target, headers as sent, body) before it is answered with the set
// status, or never answered: the connection then stays open without a byte until the fake
// ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/peers/conn_server/ConnectionServer.h"

namespace marovek::test {

class FakeMaker {
 public:
  struct Request {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    // The value of the first header of that name (any case); empty when absent.
    std::string header(const std::string& name) const;
    // How many headers of that name were sent.
    size_t count(const std::string& name) const;
  };

  FakeMaker();
  ~FakeMaker();
  FakeMaker(const FakeMaker&) = delete;
  FakeMaker& operator=(const FakeMaker&) = delete;

  // The status of the answers from now on; NEVER: no answer at all.
  static constexpr int NEVER = 0;
  void answer(int status);
  std::vector<Request> requests() const;
  // Waits until `n` requests have been recorded.
  bool waitRequests(size_t n, std::chrono::milliseconds limit) const;
  // "https://127.0.0.1:<port>" + path.
  std::string url(const std::string& path) const;

  uint16_t port = 0;
  std::string certFile;  // PEM of the server's certificate (self-signed)

 private:
  void handle(int fd);

  std::string dir_;
  void* ctx_ = nullptr;  // SSL_CTX
  std::atomic<int> status_{200};
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  ConnectionServer server_;
};

}  // namespace marovek::test

/*
 * Sends and receives single datagrams on one IPv4 socket that is bound in the constructor, which
 * throws if it can't get it. midiPacket() and ping() put the token bytes, decoded once at
 * construction, at the end of each packet, and sendRaw() addresses each datagram itself, as the
 * socket is never connected. It therefore accepts datagrams from any sender.
 */
#include "tests/peers/fake_phone/UdpPhone.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace marovek::fake {

UdpPhone::UdpPhone(std::string tokenHex, std::string host, uint16_t port, const std::string& from)
    : token_(tokenBytes(tokenHex)), host_(std::move(host)), port_(port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("udp socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &a.sin_addr);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("udp bind " + from);
}

UdpPhone::~UdpPhone() {
  if (fd_ >= 0) ::close(fd_);
}

std::string UdpPhone::tokenBytes(std::string_view hex) {
  std::string out;
  // Takes digits in pairs, so 16 digits give 8 bytes; an odd last digit is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::string UdpPhone::midiPacket(uint16_t seq, uint8_t status, uint8_t d1, uint8_t d2) const {
  // The sequence number goes high byte first: 258 becomes 01 02. These six bytes and an 8-byte
  // token make 14.
  std::string p{'M', static_cast<char>(seq >> 8), static_cast<char>(seq & 0xFF),
                static_cast<char>(status), static_cast<char>(d1), static_cast<char>(d2)};
  return p + token_;
}

bool UdpPhone::ping(std::string_view eight, size_t size) {
  std::string p = "P" + std::string(eight.substr(0, 8));
  while (p.size() + 8 < size) p += '\0';
  p += token_;
  return sendRaw(p.substr(p.size() > size ? p.size() - size : 0));
}

bool UdpPhone::sendRaw(std::string_view bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  ::inet_pton(AF_INET, host_.c_str(), &to.sin_addr);
  return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(bytes.size());
}

std::optional<std::string> UdpPhone::read(ms wait) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
  // A datagram longer than this is cut to 2048 bytes, since recv discards the rest.
  char buf[2048];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // Zero is not a failure here: an empty datagram is valid in UDP and comes back as an empty
  // string.
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> UdpPhone::readFor(ms wait) {
  std::vector<std::string> out;
  auto until = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto left = std::chrono::duration_cast<ms>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    // Each read gets only the time that remains. A read without a result doesn't end the loop; the
    // clock does.
    if (auto d = read(left)) out.push_back(std::move(*d));
  }
}

uint16_t UdpPhone::localPort() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  // bind asked for port 0, so the real number is known only from the socket.
  return ntohs(a.sin_port);
}

}  // namespace marovek::fake

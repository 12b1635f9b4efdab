#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace marovek {

// A socket address (IPv4 or IPv6) as the kernel hands it out, with its numeric text forms.
// Texts come from getnameinfo with numeric host and service, so they read exactly as the
// system writes them: an IPv4 peer of a dual-stack socket stays "::ffff:a.b.c.d", and a
// link-local IPv6 address carries its zone after "%".
class NetAddress {
 public:
  NetAddress() = default;
  // Copies len bytes of sa (at most sizeof(sockaddr_storage)).
  NetAddress(const sockaddr* sa, socklen_t len);

  // A numeric IPv4 or IPv6 host ("127.0.0.1", "::", "fe80::1%lo") and a port; no name
  // lookup. Empty when host is not a numeric address.
  static std::optional<NetAddress> parse(std::string_view host, uint16_t port);

  // Every IPv4 and IPv6 address of this machine's interfaces (getifaddrs), in the order the
  // system lists them. Empty optional when the listing itself fails.
  static std::optional<std::vector<NetAddress>> interfaces();

  bool valid() const { return len_ > 0; }
  int family() const { return valid() ? storage_.ss_family : AF_UNSPEC; }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t size() const { return len_; }

  // Numeric host text; empty when getnameinfo fails.
  std::string host() const;
  // The same written into buf, without allocating (for paths that see every datagram).
  std::string_view host(std::span<char, NI_MAXHOST> buf) const;
  // Numeric port; 0 when getnameinfo fails or gives no number.
  int port() const;

  // For recvfrom/accept/getsockname: fill storage() up to capacity(), then setSize().
  sockaddr* storage() { return reinterpret_cast<sockaddr*>(&storage_); }
  static constexpr socklen_t capacity() { return sizeof(sockaddr_storage); }
  void setSize(socklen_t len) { len_ = len > capacity() ? capacity() : len; }

 private:
  sockaddr_storage storage_{};
  socklen_t len_ = 0;
};

}  // namespace marovek

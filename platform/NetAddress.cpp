/*
 * Wraps IPv4 and IPv6 socket addresses in one storage buffer with a length, and converts between
 * that form and numeric text. Addresses enter from numeric text, from the interface list or from
 * raw socket bytes, and the length set then decides what can be read back. The host and port
 * readers check it against the family's structure size before calling getnameinfo, giving an empty
 * text or 0 when it falls short.
 */
#include "platform/NetAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

namespace marovek {

namespace {

// getnameinfo wants the exact size of the family's address structure.
socklen_t familySize(int family) {
  if (family == AF_INET) return sizeof(sockaddr_in);
  if (family == AF_INET6) return sizeof(sockaddr_in6);
  return 0;
}

}  // namespace

NetAddress::NetAddress(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return;
  // setSize() caps the length at the storage's capacity, so it has to run before the copy, which
  // is bounded by len_.
  setSize(len);
  std::memcpy(&storage_, sa, len_);
}

std::optional<NetAddress> NetAddress::parse(std::string_view host, uint16_t port) {
  std::string text(host);
  // inet_pton stops at the first NUL, so "::1" followed by a NUL and more text would otherwise
  // pass as "::1".
  if (text.find('\0') != std::string::npos) return std::nullopt;
  sockaddr_in v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    return NetAddress(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
  }
  std::string zone;
  if (auto pct = text.find('%'); pct != std::string::npos) {
    zone = text.substr(pct + 1);
    text.resize(pct);
    if (zone.empty()) return std::nullopt;
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) != 1) return std::nullopt;
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  if (!zone.empty()) {
    // A zone is an interface name or its index.
    unsigned index = if_nametoindex(zone.c_str());
    if (index == 0) {
      char* end = nullptr;
      unsigned long n = std::strtoul(zone.c_str(), &end, 10);
      // strtoul itself takes a sign and wraps "-1" to a huge number, hence the sign checks; index
      // 0 names no interface.
      if (*end != '\0' || n == 0 || n > UINT32_MAX || zone[0] == '-' || zone[0] == '+')
        return std::nullopt;
      index = static_cast<unsigned>(n);
    }
    v6.sin6_scope_id = index;
  }
  return NetAddress(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
}

std::optional<std::vector<NetAddress>> NetAddress::interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<NetAddress> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs lists interfaces without an address too, with a null ifa_addr.
    if (i->ifa_addr == nullptr) continue;
    int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    out.emplace_back(i->ifa_addr, familySize(family));
  }
  freeifaddrs(list);
  return out;
}

std::string NetAddress::host() const {
  char buf[NI_MAXHOST];
  return std::string(host(std::span<char, NI_MAXHOST>(buf)));
}

std::string_view NetAddress::host(std::span<char, NI_MAXHOST> buf) const {
  socklen_t n = familySize(family());
  if (n == 0 || len_ < n) return {};
  if (getnameinfo(sa(), n, buf.data(), buf.size(), nullptr, 0, NI_NUMERICHOST) != 0) return {};
  return std::string_view(buf.data());
}

int NetAddress::port() const {
  socklen_t n = familySize(family());
  if (n == 0 || len_ < n) return 0;
  char serv[32];
  if (getnameinfo(sa(), n, nullptr, 0, serv, sizeof serv, NI_NUMERICSERV) != 0) return 0;
  char* end = nullptr;
  long p = std::strtol(serv, &end, 10);
  if (end == serv || *end != '\0' || p < 0 || p > 65535) return 0;
  return static_cast<int>(p);
}

}  // namespace marovek

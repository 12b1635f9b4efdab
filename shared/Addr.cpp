/*
 * Trims address texts by narrowing a view, so bareIpView() returns a piece of the caller's text
 * and must not outlive it.
 */
#include "shared/Addr.h"

#include "platform/NetAddress.h"

namespace marovek {

std::string_view bareIpView(std::string_view ip) {
  constexpr std::string_view MAPPED = "::ffff:";
  if (ip.starts_with(MAPPED)) ip.remove_prefix(MAPPED.size());
  if (auto zone = ip.find('%'); zone != std::string_view::npos) ip = ip.substr(0, zone);
  return ip;
}

std::string bareIp(std::string_view ip) { return std::string(bareIpView(ip)); }

std::pair<std::string, int> addrString(const sockaddr_storage& addr, socklen_t len) {
  NetAddress a(reinterpret_cast<const sockaddr*>(&addr), len);
  return {a.host(), a.port()};
}

}  // namespace marovek

// Address texts as the Link and the Bridge compare them.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>
#include <utility>

namespace marovek {

// Drops a leading "::ffff:" (lower case only) and an IPv6 zone ("%en0").
std::string bareIp(std::string_view ip);
// The same as a part of ip, without copying.
std::string_view bareIpView(std::string_view ip);

// The numeric host and port of a socket address; ("", 0) when it cannot be formatted.
std::pair<std::string, int> addrString(const sockaddr_storage& addr, socklen_t len);

}  // namespace marovek

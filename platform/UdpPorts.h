#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace marovek {

// Who holds a UDP port (in place of lsof): the kernel's socket tables /proc/net/udp and udp6
// of the reading process's network namespace, and the descriptors of /proc/<pid>/fd. Tests
// point it at a fake tree (<root>/net/udp, <root>/net/udp6, <root>/<pid>/fd/...).
//
//   if (auto s = UdpPorts::bound(47404, UdpPorts::loopback4()); s && s->uid == getuid()) ...
class UdpPorts {
 public:
  // An address as the tables hold it: IPv4 sockets as IPv4-mapped IPv6 (::ffff:a.b.c.d).
  using Address = std::array<uint8_t, 16>;

  struct Entry {
    Address local{};
    uint16_t localPort = 0;
    Address remote{};
    uint16_t remotePort = 0;
    uid_t uid = 0;
    uint64_t inode = 0;
    bool v6 = false;  // listed in udp6
  };

  // Every socket of both tables, udp first; lines that do not parse are skipped.
  static std::vector<Entry> list(const std::string& root = "/proc");

  // The socket that takes datagrams sent to `to`:`port`: bound to that address exactly, else
  // to the wildcard (0.0.0.0 or ::). Nothing when no socket is bound there.
  static std::optional<Entry> bound(uint16_t port, const Address& to,
                                    const std::string& root = "/proc");
  // The same in a table read before (list), for many ports at one reading.
  static std::optional<Entry> bound(uint16_t port, const Address& to,
                                    const std::vector<Entry>& table);

  // The processes with a descriptor on the socket of that inode, ascending.
  static std::vector<pid_t> holders(uint64_t inode, const std::string& root = "/proc");

  static Address loopback4();                   // 127.0.0.1 as ::ffff:127.0.0.1
  static Address v4(uint32_t hostOrderAddress);  // a.b.c.d as ::ffff:a.b.c.d
};

}  // namespace marovek

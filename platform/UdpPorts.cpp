/*
 * Finds the socket bound to a UDP port and the processes that hold it, from procfs-style files
 * under a root folder. readTable turns table lines into entries whose addresses all have the same
 * 16-byte form, so IPv4 and IPv6 rows compare directly. bound picks one entry, and that entry's
 * inode is what holders looks for among the descriptor links. The tables and the links are read at
 * different moments, so a socket may be gone in between.
 */
#include "platform/UdpPorts.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

#include "platform/Text.h"

namespace marovek {

namespace {

// "0100007F" (IPv4: one host-order word printed in hex) or 32 digits (IPv6: four such words).
bool parseAddress(std::string_view hex, UdpPorts::Address& out) {
  if (hex.size() != 8 && hex.size() != 32) return false;
  uint8_t raw[16]{};
  size_t words = hex.size() / 8;
  for (size_t w = 0; w < words; ++w) {
    // "0100007F" gives v = 0x0100007F; taken from the low end, its bytes are 7F 00 00 01, which is
    // 127.0.0.1.
    uint32_t v = 0;
    for (size_t i = 0; i < 8; ++i) {
      int d = hexDigit(hex[w * 8 + i]);
      if (d < 0) return false;
      v = v << 4 | static_cast<uint32_t>(d);
    }
    // The kernel prints each 32-bit word of the address as a native (little-endian) number.
    for (int b = 0; b < 4; ++b) raw[w * 4 + b] = static_cast<uint8_t>(v >> (8 * b));
  }
  // Written only once every digit has passed, so a failed parse leaves the caller's address as it
  // was.
  out = {};
  if (words == 1) {
    out[10] = out[11] = 0xFF;
    std::copy(raw, raw + 4, out.begin() + 12);
  } else {
    std::copy(raw, raw + 16, out.begin());
  }
  return true;
}

bool parsePort(std::string_view hex, uint16_t& port) {
  // Four digits at most keep the value within 0xFFFF, so the cast below loses nothing.
  if (hex.empty() || hex.size() > 4) return false;
  unsigned v = 0;
  for (char c : hex) {
    int d = hexDigit(c);
    if (d < 0) return false;
    v = v << 4 | static_cast<unsigned>(d);
  }
  port = static_cast<uint16_t>(v);
  return true;
}

// "ADDR:PORT"
bool parseEndpoint(std::string_view s, UdpPorts::Address& a, uint16_t& port) {
  size_t colon = s.find(':');
  return colon != std::string_view::npos && parseAddress(s.substr(0, colon), a) &&
         parsePort(s.substr(colon + 1), port);
}

template <typename T>
bool parseNumber(const std::string& s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole string must be used up: "12a", an empty string and a number too large for T all
  // fail.
  return ec == std::errc() && p == s.data() + s.size();
}

void readTable(const std::string& path, bool v6, std::vector<UdpPorts::Entry>& out) {
  std::ifstream in(path);
  std::string line;
  // A missing or empty table simply adds no entries.
  if (!std::getline(in, line)) return;  // the header
  while (std::getline(in, line)) {
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    std::istringstream f(line);
    std::string sl, local, rem, st, txrx, trwhen, retr, uid, timeout, inode;
    if (!(f >> sl >> local >> rem >> st >> txrx >> trwhen >> retr >> uid >> timeout >> inode))
      continue;
    UdpPorts::Entry e;
    e.v6 = v6;
    if (!parseEndpoint(local, e.local, e.localPort) ||
        !parseEndpoint(rem, e.remote, e.remotePort) || !parseNumber(uid, e.uid) ||
        !parseNumber(inode, e.inode))
      continue;
    out.push_back(e);
  }
}

bool isWildcard(const UdpPorts::Address& a) {
  static const UdpPorts::Address any6{};
  static const UdpPorts::Address any4 = UdpPorts::v4(0);
  return a == any6 || a == any4;
}

}  // namespace

UdpPorts::Address UdpPorts::v4(uint32_t a) {
  Address out{};
  out[10] = out[11] = 0xFF;
  out[12] = static_cast<uint8_t>(a >> 24);
  out[13] = static_cast<uint8_t>(a >> 16);
  out[14] = static_cast<uint8_t>(a >> 8);
  out[15] = static_cast<uint8_t>(a);
  return out;
}

UdpPorts::Address UdpPorts::loopback4() { return v4(0x7F000001); }

std::vector<UdpPorts::Entry> UdpPorts::list(const std::string& root) {
  std::vector<Entry> out;
  readTable(root + "/net/udp", false, out);
  readTable(root + "/net/udp6", true, out);
  return out;
}

std::optional<UdpPorts::Entry> UdpPorts::bound(uint16_t port, const Address& to,
                                               const std::string& root) {
  return bound(port, to, list(root));
}

std::optional<UdpPorts::Entry> UdpPorts::bound(uint16_t port, const Address& to,
                                               const std::vector<Entry>& table) {
  // An exact match wins even when it comes after a wildcard. Among wildcards the first in table
  // order is kept, so with a table from list an IPv4 one goes before an IPv6 one.
  std::optional<Entry> wildcard;
  for (const Entry& e : table) {
    if (e.localPort != port) continue;
    if (e.local == to) return e;
    if (isWildcard(e.local) && !wildcard) wildcard = e;
  }
  return wildcard;
}

std::vector<pid_t> UdpPorts::holders(uint64_t inode, const std::string& root) {
  std::vector<pid_t> out;
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  DIR* procs = opendir(root.c_str());
  if (!procs) return out;
  while (dirent* p = readdir(procs)) {
    pid_t pid = 0;
    // Skips entries that are not process folders, such as "net" or "self".
    if (!parseNumber(std::string(p->d_name), pid) || pid <= 0) continue;
    std::string fdDir = root + "/" + p->d_name + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (!fds) continue;  // gone, or another user's process
    bool holds = false;
    while (dirent* f = readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char target[64];
      // readlink adds no terminator, hence the view of n bytes. A target cut at 64 bytes cannot
      // match by mistake, because the wanted text has at most 29 characters.
      ssize_t n = readlink((fdDir + "/" + f->d_name).c_str(), target, sizeof target);
      if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == want) {
        holds = true;
        // One descriptor is enough, and stopping here lists a process once even if it holds
        // several copies.
        break;
      }
    }
    closedir(fds);
    if (holds) out.push_back(pid);
  }
  closedir(procs);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace marovek

/*
 * Checks the lookup of UDP sockets in the system's socket tables, first on a fake tree of fixed
 * text, then on a live socket. list() turns the udp and udp6 tables into entries, bound() picks
 * the entry for a local port and address, and holders() leads from its inode to process ids.
 */
#include "platform/UdpPorts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/Socket.h"

namespace marovek {
namespace {

struct FakeProc {
  std::string root;
  FakeProc() {
    // mkdtemp() overwrites the X's in place, so this must be a writable array and not a pointer to
    // a literal.
    char t[] = "/tmp/udpports-XXXXXX";
    root = mkdtemp(t);
    std::filesystem::create_directories(root + "/net");
  }
  ~FakeProc() { std::filesystem::remove_all(root); }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(root + "/net/" + name) << text;
  }
};

const char* HEAD = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n";

TEST(UdpPorts, ReadsBothTablesAndPicksTheBoundSocket) {
  FakeProc p;
  p.write("udp", std::string(HEAD) +
                     // 127.0.0.1:47404 uid 1000, 0.0.0.0:5353 uid 0, a broken line, 127.0.0.2:47404
                     "  1: 0100007F:B92C 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 111 2 0 0\n"
                     "  2: 00000000:14E9 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 222 2 0 0\n"
                     "  3: nonsense\n"
                     "  4: 0200007F:B92C 0100007F:0035 01 00000000:00000000 00:00000000 00000000  1001        0 333 2 0 0\n");
  p.write("udp6", std::string(HEAD) +
                      // [::]:47405 uid 7
                      "  5: 00000000000000000000000000000000:B92D 00000000000000000000000000000000:0000 07 00000000:00000000 00:00000000 00000000     7        0 444 2 0 0\n");
  auto all = UdpPorts::list(p.root);
  // The headers and the broken line give no entry, and the udp rows come before the udp6 one, so
  // all[2] is row 4 and all[3] is row 5.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].localPort, 47404);
  EXPECT_EQ(all[0].local, UdpPorts::loopback4());
  EXPECT_EQ(all[0].uid, 1000u);
  EXPECT_EQ(all[0].inode, 111u);
  EXPECT_EQ(all[2].remote, UdpPorts::v4(0x7F000001));
  EXPECT_EQ(all[2].remotePort, 53);
  EXPECT_TRUE(all[3].v6);

  auto exact = UdpPorts::bound(47404, UdpPorts::loopback4(), p.root);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->uid, 1000u);
  EXPECT_EQ(UdpPorts::bound(47404, UdpPorts::v4(0x7F000002), p.root)->uid, 1001u);
  // A wildcard socket takes what no exact one does.
  auto wild = UdpPorts::bound(47405, UdpPorts::loopback4(), p.root);
  // The match is the IPv6 row [::]:47405, found for an IPv4 address.
  ASSERT_TRUE(wild);
  EXPECT_EQ(wild->uid, 7u);
  EXPECT_FALSE(UdpPorts::bound(47403, UdpPorts::loopback4(), p.root));
  // A missing tree is empty.
  EXPECT_TRUE(UdpPorts::list("/nonexistent").empty());
}

TEST(UdpPorts, FindsThisProcessAsTheHolderOfItsSocket) {
  int fd = Socket::bindUdp({.host = "127.0.0.1", .port = 0});
  ASSERT_GE(fd, 0);
  const int port = Socket::boundPort(fd);
  auto e = UdpPorts::bound(static_cast<uint16_t>(port), UdpPorts::loopback4());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->uid, getuid());
  auto pids = UdpPorts::holders(e->inode);
  // The socket must still be open here, since a closed one has no holder.
  EXPECT_NE(std::find(pids.begin(), pids.end(), getpid()), pids.end());
  ::close(fd);
  EXPECT_FALSE(UdpPorts::bound(static_cast<uint16_t>(port), UdpPorts::loopback4()));
}

}  // namespace
}  // namespace marovek

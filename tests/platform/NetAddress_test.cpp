/*
 * Checks that NetAddress turns numeric hosts into socket addresses and back into text, refuses
 * anything that would need a name lookup or is malformed, and lists the addresses of the machine's
 * interfaces. The tests use the loopback interface "lo", so they need no outside network.
 */
#include "platform/NetAddress.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>

namespace marovek {
namespace {

// The text that comes back is the normal form, not the input: "2001:DB8:0:0:0:0:0:1" becomes
// "2001:db8::1". A numeric scope comes back as a name, so "%1" turns into "%lo", interface 1 being
// loopback on Linux.
TEST(NetAddressTest, ParsesNumericHostsAndFormatsThemBack) {
  struct Case {
    std::string in;
    int family;
    std::string host;  // as getnameinfo writes it
  } cases[] = {
      {"127.0.0.1", AF_INET, "127.0.0.1"},
      {"0.0.0.0", AF_INET, "0.0.0.0"},
      {"::", AF_INET6, "::"},
      {"::1", AF_INET6, "::1"},
      {"::FFFF:10.0.0.1", AF_INET6, "::ffff:10.0.0.1"},
      {"2001:DB8:0:0:0:0:0:1", AF_INET6, "2001:db8::1"},
      {"fe80::1%lo", AF_INET6, "fe80::1%lo"},
      {"fe80::1%1", AF_INET6, "fe80::1%lo"},
  };
  for (const auto& c : cases) {
    auto a = NetAddress::parse(c.in, 4242);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->family(), c.family) << c.in;
    EXPECT_EQ(a->host(), c.host) << c.in;
    EXPECT_EQ(a->port(), 4242) << c.in;
  }
}

TEST(NetAddressTest, RejectsNamesAndMalformedHosts) {
  // The last entry is four bytes long, "::1" and a zero; a parser that looked only at the C string
  // would accept it.
  const std::string cases[] = {
      "localhost",        "",           "1.2.3", "1.2.3.256",  "::1%",
      "fe80::1%nosuchif", "fe80::1%-1", "[::1]", "1.2.3.4:80", std::string("::1\0", 4)};
  for (const auto& c : cases) EXPECT_FALSE(NetAddress::parse(c, 1)) << c;
}

TEST(NetAddressTest, EmptyAddressHasNoText) {
  NetAddress a;
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(a.host(), "");
  EXPECT_EQ(a.port(), 0);
  // A family the formatter does not know gives empty text, not garbage.
  sockaddr_storage s{};
  s.ss_family = AF_UNIX;
  NetAddress u(reinterpret_cast<sockaddr*>(&s), sizeof s);
  EXPECT_EQ(u.host(), "");
  EXPECT_EQ(u.port(), 0);
}

TEST(NetAddressTest, InterfacesIncludeLoopback) {
  auto list = NetAddress::interfaces();
  // Stops here if there is no list, since the loop below dereferences it.
  ASSERT_TRUE(list);
  std::vector<std::string> hosts;
  for (const auto& a : *list) {
    EXPECT_TRUE(a.family() == AF_INET || a.family() == AF_INET6);
    hosts.push_back(a.host());
    // Link-local addresses are only usable with their interface, so the text names it.
    if (hosts.back().rfind("fe80:", 0) == 0) {
      EXPECT_NE(hosts.back().find('%'), std::string::npos) << hosts.back();
    }
  }
  EXPECT_NE(std::find(hosts.begin(), hosts.end(), "127.0.0.1"), hosts.end());
}

}  // namespace
}  // namespace marovek

/*
 * Tests the stricter readers, which take a pointer to a JS value and do not turn strings into
 * numbers, and the helpers that make address text from sockets. A null pointer is a normal input
 * for the readers, as a lookup of an absent key returns one.
 */
#include "shared/JSRead.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cmath>

#include "shared/Addr.h"

namespace marovek {
namespace {

// Booleans count as 1 and 0. jint cuts the fraction towards zero and gives nothing outside
// int64_t: -2^63 just fits, 2^63 does not.
TEST(JSRead, NumbersAndIntegers) {
  struct Case {
    JS v;
    std::optional<double> num;
    std::optional<int64_t> integer;
  } cases[] = {
      {7.9, 7.9, 7},
      {-3.9, -3.9, -3},
      {true, 1, 1},
      {false, 0, 0},
      {"7", std::nullopt, std::nullopt},
      {JS(), std::nullopt, std::nullopt},
      {JS::Array{1}, std::nullopt, std::nullopt},
      {1e19, 1e19, std::nullopt},
      {-9223372036854775808.0, -9223372036854775808.0, INT64_MIN},
      {9223372036854775808.0, 9223372036854775808.0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jnum(&c.v), c.num) << c.v.text();
    EXPECT_EQ(jint(&c.v), c.integer) << c.v.text();
  }
  // NaN is unequal to itself, so it cannot go through the table's EXPECT_EQ.
  JS nan = NAN;
  EXPECT_TRUE(std::isnan(jnum(&nan).value()));
  EXPECT_EQ(jint(&nan), std::nullopt);
  EXPECT_EQ(jnum(nullptr), std::nullopt);
  EXPECT_EQ(jint(nullptr), std::nullopt);
}

// Empty containers are truthy as in JavaScript, but so is NaN, which JavaScript treats as false.
TEST(JSRead, Truthy) {
  struct Case {
    JS v;
    bool truthy;
  } cases[] = {
      {"", false},         {0, false},           {JS(), false}, {false, false}, {NAN, true},
      {JS::Array{}, true}, {JS::Object{}, true}, {"0", true},   {-1, true},     {true, true},
  };
  for (const auto& c : cases) EXPECT_EQ(jtruthy(&c.v), c.truthy) << c.v.text();
  EXPECT_FALSE(jtruthy(nullptr));
}

TEST(JSRead, ShapesOfContainers) {
  JS arr = JS::Array{1};
  JS obj = JS::Object{{"a", 1}};
  EXPECT_NE(jarr(&arr), nullptr);
  EXPECT_EQ(jarr(&obj), nullptr);
  EXPECT_NE(jdict(&obj), nullptr);
  EXPECT_EQ(jdict(&arr), nullptr);
  EXPECT_EQ(jarr(nullptr), nullptr);
}

// An outer element that is no array is skipped, while an empty one stays as an empty message.
// Numbers are clamped to a byte, 300 to 255 and -5 to 0; what has no integer value, such as "y",
// 1e30 or infinity, is left out. So [true,1e30,7.9] becomes {1, 7}.
TEST(JSRead, MidiMessages) {
  using Msgs = std::vector<std::vector<uint8_t>>;
  JS mixed = *JS::parse(R"([[144,60,300],"x",[],[-5,"y"],[true,1e30,7.9]])");
  EXPECT_EQ(jmsgs(&mixed), (Msgs{{144, 60, 255}, {}, {0}, {1, 7}}));
  JS obj = JS::Object{{"a", JS::Array{1}}};
  EXPECT_EQ(jmsgs(&obj), Msgs{});
  EXPECT_EQ(jmsgs(nullptr), Msgs{});
  JS inf = JS::Array{JS::Array{INFINITY, 3}};
  EXPECT_EQ(jmsgs(&inf), (Msgs{{3}}));
}

// Removes a lower-case "::ffff:" prefix and everything from "%" on. The rest is not checked to be
// an address.
TEST(Addr, BareIp) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"::ffff:192.168.1.20", "192.168.1.20"},
      {"fe80::1c2a%en0", "fe80::1c2a"},
      {"192.168.1.20", "192.168.1.20"},
      {"::FFFF:10.0.0.1", "::FFFF:10.0.0.1"},
      {"::ffff:fe80::1%lo", "fe80::1"},
      {"", ""},
      {"%", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bareIp(c.in), c.out) << c.in;
}

// The mapped form is kept here; stripping it is left to bareIp. The port comes back in host byte
// order, and an unsupported family gives an empty host and port 0.
TEST(Addr, AddrStringOfIpv4PeerOnDualStackSocket) {
  sockaddr_storage ss{};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(50123);
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &v6->sin6_addr);
  auto [host, port] = addrString(ss, sizeof(sockaddr_in6));
  EXPECT_EQ(host, "::ffff:127.0.0.1");
  EXPECT_EQ(port, 50123);

  sockaddr_storage bad{};
  bad.ss_family = AF_UNIX;
  EXPECT_EQ(addrString(bad, sizeof(sockaddr_in)), (std::pair<std::string, int>{"", 0}));
}

}  // namespace
}  // namespace marovek

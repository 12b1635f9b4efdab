/*
 * Checks the digests, MACs, comparison, random bytes and UUIDs of Crypto. The hash tests run
 * tables of inputs with known answers; hex turns the raw result into lower-case text to compare,
 * and unhex builds a binary key from text. Random output has no known answer, so those tests check
 * length, form and the absence of repeats instead.
 */
#include "platform/Crypto.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace marovek {
namespace {

// Writes the high four bits of a byte before the low four, so 0x0b becomes "0b" and a 16-byte
// digest becomes 32 characters. The letters are lower case because the expected values are
// compared as plain text.
template <size_t N>
std::string hex(const std::array<uint8_t, N>& a) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : a) s += {d[b >> 4], d[b & 15]};
  return s;
}

std::string unhex(const std::string& h) {
  std::string s;
  // Takes two digits at a time, so "0102" gives the bytes 1 and 2. The bound i + 1 < size leaves
  // out a last digit without a partner.
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}

TEST(CryptoTest, Md5MatchesRfc1321Vectors) {
  struct Case {
    std::string in, digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // Embedded zero bytes count as data.
      {std::string("\0\0", 2), "c4103f122d27677c9db144cae1394a66"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(Crypto::md5(c.in)), c.digest) << c.in;
}

TEST(CryptoTest, HmacSha256MatchesRfc4231Vectors) {
  struct Case {
    std::string key, data, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      // Keys longer than the block size are hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(Crypto::hmacSha256(c.key, c.data)), c.mac) << c.data;
  // An empty key is a valid key.
  EXPECT_EQ(hex(Crypto::hmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// The last pair differs only after a zero byte and is built with an explicit length of 3; a
// comparison that stopped at the zero would see "a" twice and call them equal. The "ab" and "abc"
// pairs run in both orders, so neither argument may serve as the only length.
TEST(CryptoTest, EqualComparesLengthAndEveryByte) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "xbc", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Crypto::equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(CryptoTest, RandomBytesFillTheRequestedLengthAndDiffer) {
  EXPECT_TRUE(Crypto::randomBytes(0).empty());
  auto a = Crypto::randomBytes(32), b = Crypto::randomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  // A large request is filled to the end, not only its first chunk.
  auto big = Crypto::randomBytes(100000);
  // Looks at the last 64 of 100000 bytes, where a fill that stopped early would leave zeros in a
  // zeroed buffer. Truly random bytes are all zero there with a chance of 1 in 2^512.
  EXPECT_NE(std::vector<uint8_t>(big.end() - 64, big.end()), std::vector<uint8_t>(64, 0));
}

TEST(CryptoTest, UuidIsCanonicalVersion4InTheAskedCase) {
  // The fixed 4 opening the third group is the version; the fourth group opens with 8, 9, A or B
  // because its top two bits are the variant, binary 10.
  const std::regex upper("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  const std::regex lower("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = Crypto::uuid(Crypto::Case::upper), l = Crypto::uuid(Crypto::Case::lower);
    EXPECT_TRUE(std::regex_match(u, upper)) << u;
    EXPECT_TRUE(std::regex_match(l, lower)) << l;
    seen.insert(u);
    seen.insert(l);
  }
  // Two values go in per round for 200 rounds, so a single repeat would leave the set smaller than
  // 400.
  EXPECT_EQ(seen.size(), 400u);
}

}  // namespace
}  // namespace marovek

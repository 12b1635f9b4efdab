#include "shared/Base64.h"

#include <gtest/gtest.h>

#include <string>

namespace marovek {
namespace {

TEST(Base64Test, Rfc4648VectorsBothWays) {
  struct Case {
    std::string raw, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // Every symbol of the alphabet, '+' and '/' included.
      {std::string("\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97\x61"
                   "\x96\x9b\x71"
                   "\xd7\x9f\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf\xc3\x1c\xb3\xd3\x5d"
                   "\xb7\xe3\x9e"
                   "\xbb\xf3\xdf\xbf",
                   48),
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64::encode(c.raw), c.text);
    EXPECT_EQ(Base64::decode(c.text), c.raw) << c.text;
  }
}

TEST(Base64Test, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n = 0; n <= all.size(); n += 37) {
    std::string part = all.substr(all.size() - n);
    std::string text = Base64::encode(part);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(Base64::decode(text), part);
  }
}

TEST(Base64Test, DecodeRejectsAnythingNotStrict) {
  const std::string cases[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zm9",       // length not a multiple of 4
      "Z===",      // too much padding
      "====",      // padding only
      "Zg==Zg==",  // padding inside the text
      "Zm=v",      // '=' before a data symbol
      "Zm9v\n",    // line break
      "Zm9 v",     // space
      "Zm9v YmFy",
      "Zm-v",  // URL-safe alphabet
      "Zm_v",
      "Zh==",     // leftover bits set (would also read as "f")
      "Zm9=",     // leftover bits set (would also read as "fo")
      "Zm9\xC3",  // byte outside ASCII
      std::string("Zm9\0", 4),
  };
  for (const auto& c : cases) EXPECT_FALSE(Base64::decode(c)) << c;
}

}  // namespace
}  // namespace marovek

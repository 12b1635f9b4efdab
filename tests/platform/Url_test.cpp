#include "platform/Url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marovek {
namespace {

using Items = std::vector<Url::Item>;

TEST(UrlTest, DecodesPathAndQueryItemsInOrder) {
  struct Case {
    std::string in, path;
    Items items;
  } cases[] = {
      {"/status", "/status", {}},
      {"/", "/", {}},
      {"", "", {}},
      {"/a%20b/c%2Fd", "/a b/c/d", {}},
      {"/%D0%BF%D1%80%D0%B8", "/\xD0\xBF\xD1\x80\xD0\xB8", {}},
      {"/x?", "/x", {}},
      {"/x?a=1&b=2", "/x", {{"a", "1"}, {"b", "2"}}},
      // Repeated names stay, in order; choosing one is the caller's business.
      {"/x?a=1&a=2", "/x", {{"a", "1"}, {"a", "2"}}},
      {"/x?flag", "/x", {{"flag", ""}}},
      {"/x?a=", "/x", {{"a", ""}}},
      {"/x?=v", "/x", {{"", "v"}}},
      {"/x?a=b=c", "/x", {{"a", "b=c"}}},
      {"/x?a=1&&b", "/x", {{"a", "1"}, {"", ""}, {"b", ""}}},
      {"/x?a=1&", "/x", {{"a", "1"}, {"", ""}}},
      // '+' is an ordinary character; only percent escapes are decoded.
      {"/a+b?q=a+b&n%20m=x%2By", "/a+b", {{"q", "a+b"}, {"n m", "x+y"}}},
      {"/x?name=%26%3D%25", "/x", {{"name", "&=%"}}},
      {"/x?p=/a/b?c:d@e", "/x", {{"p", "/a/b?c:d@e"}}},
      {"/x?a=1#frag?b=2", "/x", {{"a", "1"}}},
      {"http://127.0.0.1:47403/status?x=1", "/status", {{"x", "1"}}},
      {"http://[::1]:8080", "", {}},
      {"http://user:pw@host/p", "/p", {}},
      {"mailto:someone@example.com", "someone@example.com", {}},
      {"*", "*", {}},
      {"a/b:c", "a/b:c", {}},
      {"/x?%00=%00", "/x", {{std::string(1, '\0'), std::string(1, '\0')}}},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(u->path(), c.path) << c.in;
    EXPECT_EQ(u->queryItems(), c.items) << c.in;
  }
}

TEST(UrlTest, SplitsTheComponents) {
  auto u = Url::parse("HTTP://u@[fe80::1]:99/a%41?q=1#f%41");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "HTTP");
  EXPECT_TRUE(u->hasAuthority());
  EXPECT_EQ(u->host(), "[fe80::1]");
  EXPECT_EQ(u->port(), "99");
  EXPECT_EQ(u->rawPath(), "/a%41");
  EXPECT_EQ(u->path(), "/aA");
  EXPECT_TRUE(u->hasQuery());
  EXPECT_EQ(u->rawQuery(), "q=1");
  EXPECT_TRUE(u->hasFragment());
  EXPECT_EQ(u->fragment(), "fA");

  auto rel = Url::parse("/p");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->scheme(), "");
  EXPECT_FALSE(rel->hasAuthority());
  EXPECT_FALSE(rel->hasQuery());
  EXPECT_FALSE(rel->hasFragment());
}

TEST(UrlTest, RejectsMalformedReferences) {
  const std::string cases[] = {
      "/a b",                   // space
      "/a\tb",                  // control character
      "/\xC3\xA9",              // raw non-ASCII byte
      "/a%",                    // escape cut short
      "/a%4",                   // escape cut short
      "/a%zz",                  // not hexadecimal
      "/x?a=%G1",               // bad escape in a value
      "/x?%=1",                 // bad escape in a name
      "/x#%",                   // bad escape in the fragment
      "/%FF",                   // decodes to a byte that is not UTF-8
      "/x?a=%C3",               // truncated UTF-8 sequence
      "/%C0%AF",                // overlong UTF-8
      "/%ED%A0%80",             // surrogate
      "/a\"b",                  // quote
      "/a<b>",                  // angle brackets
      "/a\\b",                  // backslash
      "/a{b}",                  // braces
      "/x?a=[1]",               // brackets outside a host
      "/x#a#b",                 // second '#'
      "1http://h/",             // scheme must start with a letter
      ":x",                     // empty scheme
      "http://h:8a/",           // port not numeric
      "http://[::1/",           // unclosed IP literal
      "http://[zz]/",           // not an IPv6 address
      "http://[::1]x/",         // junk after the literal
      "http://a b/",            // space in host
      "http://h%/",             // bad escape in host
      std::string("/a\0b", 4),  // NUL byte
  };
  for (const auto& c : cases) EXPECT_FALSE(Url::parse(c)) << c;
}

TEST(UrlTest, PercentDecodeAlone) {
  EXPECT_EQ(Url::percentDecode("a%2fb%2F"), "a/b/");
  EXPECT_EQ(Url::percentDecode(""), "");
  EXPECT_FALSE(Url::percentDecode("%"));
  EXPECT_FALSE(Url::percentDecode("%8"));
  EXPECT_FALSE(Url::percentDecode("%80"));
}

}  // namespace
}  // namespace marovek

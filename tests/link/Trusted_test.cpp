// The trusted-devices file: what loads, and the sorted, indented text that is written.
#include "link/Trusted.h"

#include <gtest/gtest.h>

namespace marovek::link {
namespace {

TEST(LinkTrusted, OnlyAnObjectOfObjectsLoads) {
  const std::pair<const char*, size_t> cases[] = {
      {"", 0},
      {"not json", 0},
      {"[]", 0},
      {"[{\"a\":{}}]", 0},
      {"{\"a\":\"text\"}", 0},
      {"{\"a\":{},\"b\":1}", 0},
      {"{}", 0},
      {"{\"a\":{}}", 1},
      {"{\"a\":{\"key\":\"00\"},\"b\":{\"x\":[1,2]}}", 2},
  };
  for (auto [text, n] : cases) EXPECT_EQ(parseTrusted(text).size(), n) << text;
}

TEST(LinkTrusted, WrittenSortedAndIndentedKeepingUnknownKeys) {
  auto t = parseTrusted(
      R"({"z":{"seen":"s","name":"N","extra":{"b":1,"a":2},"key":"k","added":"a"},"a":{}})");
  EXPECT_EQ(trustedText(t),
            "{\n"
            "  \"a\": {},\n"
            "  \"z\": {\n"
            "    \"added\": \"a\",\n"
            "    \"extra\": {\n"
            "      \"a\": 2,\n"
            "      \"b\": 1\n"
            "    },\n"
            "    \"key\": \"k\",\n"
            "    \"name\": \"N\",\n"
            "    \"seen\": \"s\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(trustedText(parseTrusted(trustedText(t))), trustedText(t));
}

}  // namespace
}  // namespace marovek::link

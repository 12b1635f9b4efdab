// The trusted-devices file: what loads, and the sorted, indented text that is written.
#include "link/Trusted.h"

#include <gtest/gtest.h>

namespace marovek::link {
namespace {

// Only a JSON object is a list; of its entries those that are objects load and the others are
// named, so that one bad entry does not cost the phones of the good ones.
TEST(LinkTrusted, ObjectEntriesLoadAndTheOthersAreNamed) {
  struct Case {
    const char* text;
    size_t devices;
    bool whole;
    std::vector<std::string> bad;
  };
  const Case cases[] = {
      {"", 0, false, {}},
      {"not json", 0, false, {}},
      {"{\"a\":{},}", 0, false, {}},
      {"[]", 0, false, {}},
      {"[{\"a\":{}}]", 0, false, {}},
      {"{\"a\":\"text\"}", 0, true, {"a"}},
      {"{\"a\":{},\"b\":1,\"c\":null}", 1, true, {"b", "c"}},
      {"{}", 0, true, {}},
      {"{\"a\":{}}", 1, true, {}},
      {"{\"a\":{\"key\":\"00\"},\"b\":{\"x\":[1,2]}}", 2, true, {}},
  };
  for (const auto& c : cases) {
    TrustedRead r = readTrusted(c.text);
    EXPECT_EQ(r.devices.size(), c.devices) << c.text;
    EXPECT_EQ(r.whole, c.whole) << c.text;
    EXPECT_EQ(r.bad, c.bad) << c.text;
  }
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

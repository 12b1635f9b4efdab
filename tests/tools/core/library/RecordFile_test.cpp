// A file of records read a piece at a time gives what the whole file's bytes give.
#include "tools/core/library/RecordFile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tools/core/library/LibraryTestUtil.h"
#include "tools/core/library/Records.h"

namespace marovek::Library {
namespace {

using test::rec;
using namespace std::string_literals;

struct Seen {
  std::string tag, payload;
  bool operator==(const Seen&) const = default;
};

TEST(RecordFile, GivesTheRecordsOfTheWholeFile) {
  // Records around and beyond the 1 MiB a read takes at a time.
  const std::string big(3 << 20, 'x');
  const std::string mid((1 << 20) - 20, 'm');
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"shorter than a header", "otrk\0\0"s},
      {"records and trailing bytes", rec("vrsn", "2.0") + rec("otrk", "ab") + "otr"},
      {"a payload cut at the end", rec("otrk", "one") + "otrk\0\0\x01\0"s + "cut short"},
      {"a record ending exactly at the end", rec("otrk", "") + rec("otrk", "z")},
      {"records across the reads",
       rec("otrk", mid) + rec("tail", "across") + rec("otrk", big) + rec("last", "1")},
      {"a record longer than the file after it", rec("otrk", "a") + "otrk\xff\xff\xff\xff"s + mid},
  };
  test::TempLibrary lib;
  for (const auto& [name, bytes] : cases) {
    lib.file("records", bytes);
    std::vector<Seen> whole;
    eachRecord(bytes, [&](std::string_view tag, std::string_view payload) {
      whole.push_back({std::string(tag), std::string(payload)});
    });
    RecordFile file((lib.root() / "records").string());
    ASSERT_TRUE(file.ok()) << name;
    for (int pass = 0; pass < 2; ++pass) {  // and again from the start
      std::vector<Seen> streamed;
      EXPECT_TRUE(file.each([&](std::string_view tag, std::string_view payload) {
        streamed.push_back({std::string(tag), std::string(payload)});
      })) << name;
      ASSERT_EQ(streamed.size(), whole.size()) << name;
      for (size_t i = 0; i < whole.size(); ++i)
        EXPECT_EQ(streamed[i], whole[i]) << name << " " << i;
      ASSERT_TRUE(file.rewind());
    }
  }
  EXPECT_FALSE(RecordFile((lib.root() / "none").string()).ok());
  // A folder opens but does not read.
  RecordFile folder(lib.root().string());
  EXPECT_FALSE(folder.ok() && folder.each([](auto, auto) {}));
}

}  // namespace
}  // namespace marovek::Library

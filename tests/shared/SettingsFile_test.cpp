#include "shared/SettingsFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace marovek {
namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path dir;
  Folder() {
    char tmpl[] = "/tmp/settingsfile-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    return out;
  }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Entries must be objects, as in most stores.
std::string objectsOnly(const JS& v) {
  if (!v.object()) return "не объект";
  for (const auto& [k, e] : *v.object())
    if (!e.object()) return "«" + k + "» не объект";
  return {};
}

TEST(SettingsFile, ADamagedFileIsKeptAsideBeforeTheNextWrite) {
  struct Case {
    const char* what;
    std::string bytes;
    bool parsed;  // the good entries reach the store
  };
  const std::vector<Case> cases = {
      {"a trailing comma", R"({"a":{"x":1},"b":{"x":2},})", false},
      {"an entry of the wrong type", R"({"a":{"x":1},"b":5})", true},
      {"an array, not an object", R"([{"x":1}])", true},
      {"not UTF-8", "{\"a\xff\":{}}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Folder f;
    const fs::path file = f.dir / "store.json";
    put(file, c.bytes);
    std::vector<std::string> lines;
    auto value =
        SettingsFile::read(file, objectsOnly, [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(value.has_value(), c.parsed);
    std::string error;
    ASSERT_TRUE(SettingsFile::write(file, R"({"new":{}})", &error)) << error;
    EXPECT_EQ(slurp(file), R"({"new":{}})");
    std::vector<fs::path> aside;
    for (const auto& p : f.files())
      if (p.filename().string().starts_with("store.json.unreadable-")) aside.push_back(p);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(aside[0]), c.bytes);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("store.json не прочитан"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(aside[0].filename().string()), std::string::npos) << lines[0];
  }
}

TEST(SettingsFile, AWholeOrMissingFileStaysWhereItIs) {
  Folder f;
  const fs::path file = f.dir / "store.json";
  int logged = 0;
  auto log = [&](std::string_view) { ++logged; };
  EXPECT_FALSE(SettingsFile::read(file, objectsOnly, log));
  put(file, "{\n \"a\": {}\n}");
  auto v = SettingsFile::read(file, objectsOnly, log);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text(), R"({"a":{}})");
  EXPECT_EQ(f.files().size(), 1u);
  EXPECT_EQ(logged, 0);
}

TEST(SettingsFile, AFailedWriteSaysWhyAndLeavesTheFile) {
  Folder f;
  const fs::path file = f.dir / "store.json";
  put(file, "{}");
  // A folder where the file's folder should be: nothing can be written there.
  const fs::path blocked = f.dir / "plain" / "store.json";
  put(f.dir / "plain", "x");
  std::string error;
  EXPECT_FALSE(SettingsFile::write(blocked, "{}", &error));
  EXPECT_FALSE(error.empty());
  // A directory in the file's place: the rename fails, the temporary goes.
  fs::create_directory(f.dir / "dir.json");
  put(f.dir / "dir.json" / "inside", "x");
  error.clear();
  EXPECT_FALSE(SettingsFile::write(f.dir / "dir.json", "{}", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(f.files().size(), 3u);
  EXPECT_EQ(slurp(file), "{}");
}

}  // namespace
}  // namespace marovek

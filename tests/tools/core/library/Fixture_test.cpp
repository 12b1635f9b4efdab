// The generated Serato library (tests/fixtures/library) read end to end and checked against the
// facts its generator recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/tools/core/library/LibraryTestUtil.h"
#include "tools/core/library/CrateReader.h"
#include "tools/core/library/Crates.h"
#include "tools/core/library/Database.h"

namespace marovek::Library {
namespace {

// Each tab-separated field becomes one string and empty fields in the middle are kept, so the
// tests can address fields by position. An empty line gives an empty vector.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  std::string f;
  while (std::getline(in, f, '\t')) out.push_back(f);
  // getline yields nothing after a final tab, so the empty last field is added by hand: "a\tb\t"
  // gives "a", "b" and "".
  if (!line.empty() && line.back() == '\t') out.emplace_back();
  return out;
}

class FixtureTest : public testing::Test {
 protected:
  // Runs before each test and sets process-wide state: HOME, ROOT() and the preference override.
  // An override left by another test would hide the fixture's own preferences, hence the reset.
  void SetUp() override {
    const std::string home = LIBRARY_FIXTURE_HOME;
    ::setenv("HOME", home.c_str(), 1);
    ROOT() = home + "/Music/_Serato_/";
    prefOverride().reset();
    std::ifstream in(home + "/manifest.txt");
    std::string line;
    while (std::getline(in, line)) facts_.push_back(split(line));
    // Without a readable manifest every loop over of() would run zero times and check nothing, so
    // the test stops here instead.
    ASSERT_GT(facts_.size(), 10u);
  }
  // Lines are returned whole, with the kind still at index 0, so the values start at index 1.
  std::vector<std::vector<std::string>> of(const std::string& kind) const {
    std::vector<std::vector<std::string>> out;
    for (const auto& f : facts_)
      if (f[0] == kind) out.push_back(f);
    return out;
  }
  std::vector<std::vector<std::string>> facts_;
};

// Rows back in source order (by number), as paths.
std::vector<std::string> sourceOrder(std::vector<Track> rows) {
  std::sort(rows.begin(), rows.end(), [](const Track& a, const Track& b) { return a.n < b.n; });
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.path);
  return out;
}

// The manifest writes "~" for a field the track does not have, which keeps it apart from a field
// that is present but empty.
std::optional<std::string> text(const std::string& f) {
  return f == "~" ? std::nullopt : std::optional<std::string>(f);
}

TEST_F(FixtureTest, Database) {
  const auto db = database();
  EXPECT_EQ(db->order.size(), std::stoul(of("order")[0][1]));
  EXPECT_EQ(allTracks().size(), std::stoul(of("present")[0][1]));
  for (const auto& s : of("sample")) {
    SCOPED_TRACE(s[1]);
    // Database keys are UTF-16 big-endian bytes without the first character of the manifest's
    // path, so the path is cut and converted before the lookup.
    const std::string key = test::u16(s[1].substr(1));
    const size_t position = std::stoul(s[2]);
    ASSERT_LT(position, db->order.size());
    EXPECT_EQ(db->order[position], key);
    const DBTrack& t = db->byPath.at(key);
    EXPECT_EQ(t.t, text(s[3]));
    EXPECT_EQ(t.a, text(s[4]));
    EXPECT_EQ(t.b, text(s[5]));
    EXPECT_EQ(t.k, text(s[6]));
    EXPECT_EQ(t.p, s[7] == "1");
  }
}

TEST_F(FixtureTest, PanelCratesAndSmartCrates) {
  std::vector<std::pair<std::string, int>> want, got;
  // Comparing whole vectors checks the order of the panel as well as each id and depth.
  for (const auto& p : of("panel")) want.emplace_back(p[1], std::stoi(p[2]));
  const std::vector<FileCrate> list = crates();
  for (const auto& c : list) got.emplace_back(c.id, c.depth);
  EXPECT_EQ(got, want);
  EXPECT_EQ(
      std::find_if(list.begin(), list.end(), [](const FileCrate& c) { return c.name == "AC/DC"; })
          ->depth,
      0);

  for (const auto& c : of("crate")) {
    // Index 1 is the crate's name and the paths follow from index 2; a crate without tracks gives
    // an empty list.
    const std::vector<std::string> paths(c.begin() + 2, c.end());
    EXPECT_EQ(sourceOrder(crate(c[1]).tracks), paths) << c[1];
  }
  for (const auto& s : of("smart")) {
    const std::vector<std::string> paths(s.begin() + 2, s.end());
    EXPECT_EQ(sourceOrder(crate("smart:" + s[1], list).tracks), paths) << s[1];
  }
}

TEST_F(FixtureTest, PreferencesFromThePropertyList) {
  EXPECT_EQ(pref("library_include_subcrates"), "1");
  EXPECT_EQ(pref("crate_sort_type"), "0");
  EXPECT_EQ(pref("some_text"), "a & b");
  EXPECT_EQ(pref("absent"), std::nullopt);

  // Sub-crates are included by the preference: House has no file, its sub-crates follow.
  std::vector<std::string> want;
  // The expected list is the union of the two sub-crates in manifest order, each path at its first
  // place: a, b followed by b, c gives a, b, c.
  for (const auto& c : of("crate"))
    if (c[1] == "House%%Deep" || c[1] == "House%%Deep%%Tech")
      for (size_t i = 2; i < c.size(); ++i)
        if (std::find(want.begin(), want.end(), c[i]) == want.end()) want.push_back(c[i]);
  EXPECT_EQ(sourceOrder(crate("House", crates()).tracks), want);
}

}  // namespace
}  // namespace marovek::Library

/*
 * Checks how crate ids and the lines of neworder.pref become the crate panel, a flat list in which
 * a crate is followed by its sub-crates, one level deeper. The panel cases give cratePanel its
 * input in memory, and orderNames and unescapeName are tested on their own. The last test goes
 * through crates, with real folders, an order file and the sorting preference. Ids keep their
 * escapes; only the displayed name is unescaped.
 */
#include "tools/core/library/Crates.h"

#include <gtest/gtest.h>

#include "tests/tools/core/library/LibraryTestUtil.h"

namespace marovek::Library {
namespace {

using test::u16;

const std::string ESC = "\xE2\x90\x9B\xE2\x90\x9B";  // two U+241B

std::string neworder(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return u16(text);
}

using Panel = std::vector<std::tuple<std::string, std::string, int, bool>>;

// Keeps the order of cratePanel and turns each crate into a tuple, which can be compared as a
// whole.
Panel panel(const std::vector<std::string>& lines, const std::vector<std::string>& ids,
            const std::vector<std::string>& smart, bool alphabetical = false) {
  Panel out;
  for (const auto& c : cratePanel(neworder(lines), ids, smart, alphabetical))
    out.emplace_back(c.id, c.name, c.depth, c.smart);
  return out;
}

TEST(Crates, PanelOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> lines, ids, smart;
    bool alphabetical;
    Panel want;
  };
  // In the second case a line for c%%x places only the child, so c itself sorts by name among the
  // unplaced, after b and a. Where a crate and a smart crate share the name Mix, the first line
  // goes to the crate and a second one to the smart crate; with a single line the smart crate is
  // unplaced. "a%%%b" splits at the first "%%", which gives the parent a and the name "%b".
  const std::vector<Case> cases = {
      {"missing parent is listed as a crate",
       {},
       {"House%%Deep"},
       {},
       false,
       {{"House", "House", 0, false}, {"House%%Deep", "Deep", 1, false}}},
      {"neworder positions first, the rest by name",
       {"[crate]b", "[crate]c%%x", "[crate]a"},
       {"a", "zz", "b", "c%%x", "Yy", "c"},
       {},
       false,
       {{"b", "b", 0, false},
        {"a", "a", 0, false},
        {"c", "c", 0, false},
        {"c%%x", "x", 1, false},
        {"Yy", "Yy", 0, false},
        {"zz", "zz", 0, false}}},
      {"a crate wins a name shared with a smart crate",
       {"[crate]Mix"},
       {"Alpha", "Mix"},
       {"Mix"},
       false,
       {{"Mix", "Mix", 0, false}, {"Alpha", "Alpha", 0, false}, {"smart:Mix", "Mix", 0, true}}},
      {"a second line places the smart crate",
       {"[crate]Z", "[crate]Mix", "[crate]Mix"},
       {"Mix", "Other", "Z"},
       {"Mix"},
       false,
       {{"Z", "Z", 0, false},
        {"Mix", "Mix", 0, false},
        {"smart:Mix", "Mix", 0, true},
        {"Other", "Other", 0, false}}},
      {"smart: line names the smart crate",
       {"[crate]smart:S", "[crate]A"},
       {"A"},
       {"S"},
       false,
       {{"smart:S", "S", 0, true}, {"A", "A", 0, false}}},
      {"empty and foreign lines ignored, index counts kept lines",
       {"[begin record]", "[crate]", "[crate]b", "[other]a", "[crate]a", "[crate]b\r"},
       {"a", "b"},
       {},
       false,
       {{"b", "b", 0, false}, {"a", "a", 0, false}}},
      {"alphabetical ignores positions and case",
       {"[crate]ABD", "[crate]abc"},
       {"ABD", "abc", "Abe"},
       {},
       true,
       {{"abc", "abc", 0, false}, {"ABD", "ABD", 0, false}, {"Abe", "Abe", 0, false}}},
      {"unplaced names compare with case",
       {},
       {"b", "B", "a"},
       {},
       false,
       {{"a", "a", 0, false}, {"b", "b", 0, false}, {"B", "B", 0, false}}},
      {"escapes are shown unescaped, ids keep them",
       {"[crate]AC" + ESC + "2FDC"},
       {"x", "AC" + ESC + "2FDC", "AC" + ESC + "2FDC%%" + ESC + "41"},
       {},
       false,
       {{"AC" + ESC + "2FDC", "AC/DC", 0, false},
        {"AC" + ESC + "2FDC%%" + ESC + "41", "A", 1, false},
        {"x", "x", 0, false}}},
      {"smart crates never have children",
       {},
       {},
       {"a%%b", "a"},
       false,
       {{"smart:a", "a", 0, true}, {"smart:a%%b", "b", 0, true}}},
      {"deep nesting and separators inside a component",
       {},
       {"a%%%b", "a%%b%%c%%d"},
       {},
       false,
       {{"a", "a", 0, false},
        {"a%%%b", "%b", 1, false},
        {"a%%b", "b", 1, false},
        {"a%%b%%c", "c", 2, false},
        {"a%%b%%c%%d", "d", 3, false}}},
      {"ids with an empty first component are left out",
       {"[crate]"},
       {"", "%%x", "%%", "ok", "ok%%", "%%%%y"},
       {""},
       false,
       {{"smart:", "", 0, true}, {"ok", "ok", 0, false}, {"ok%%", "", 1, false}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(panel(c.lines, c.ids, c.smart, c.alphabetical), c.want) << c.name;
}

TEST(Crates, PanelWalkEndsOnLargeAndSelfReferringInput) {
  // Hundreds of nested levels (more than a file name can hold) and ids that would be their own
  // parent or have the root as an ancestor.
  std::vector<std::string> ids;
  // Gives n, n%%n, n%%n%%n and so on, so the 500th id has depth 499.
  std::string id = "n";
  for (int i = 0; i < 500; ++i) {
    ids.push_back(id);
    id += "%%n";
  }
  ids.push_back("%%");
  ids.push_back("");
  const auto out = cratePanel(neworder({"[crate]n", "[crate]n%%n"}), ids, {}, false);
  // The two ids added last have an empty first component and are left out, hence 500 and not 502.
  // The assertion also keeps back from being called on an empty list.
  ASSERT_EQ(out.size(), 500u);
  EXPECT_EQ(out.back().depth, 499);
}

TEST(Crates, OrderNames) {
  EXPECT_EQ(orderNames(""), std::vector<std::string>{});
  // A line counts only if it starts with the prefix and has a name after it. Lines end at the
  // newline alone, so the spaces and the carriage return stay in the name.
  EXPECT_EQ(orderNames(u16("[crate]a\n[crate]\n[crate] b \r\nx[crate]c\n[crate]d")),
            (std::vector<std::string>{"a", " b \r", "d"}));
  EXPECT_EQ(orderNames(u16("[crate]a") + "\0"), std::vector<std::string>{"a"});  // odd byte
}

TEST(Crates, UnescapeName) {
  // Of three escape characters in a row the first is kept and the other two take the digits. The
  // digits are a code point, so e9 becomes two bytes of UTF-8. Some literals are split because a
  // hex escape takes in every hex digit that follows: \x9B and A written together would be one
  // escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {ESC + "2F", "/"},
      {ESC + "41" + ESC + "2f", "A/"},
      {"a" + ESC + "4", "a" + ESC + "4"},  // too few digits
      {ESC + "4G", ESC + "4G"},
      {ESC + "e9", "\xC3\xA9"},  // é
      {ESC + "414", "A4"},       // exactly two digits
      {"\xE2\x90\x9B" + ESC + "41",
       "\xE2\x90\x9B"
       "A"},  // three escapes, then digits
      {ESC + ESC + "41", ESC + "A"},
      {"\xE2\x90\x9B"
       "41",
       "\xE2\x90\x9B"
       "41"},  // one escape is not enough
      {ESC + "00", std::string(1, '\0')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(unescapeName(in), want) << in;
}

TEST(Crates, ReadsFoldersOrderFileAndPreference) {
  test::TempLibrary lib;
  lib.crate("Zed", "");
  // No file is written for abc itself, so the parent in the results comes from this name alone.
  lib.crate("abc%%Kid", "");
  lib.smart("Smart One", "");
  lib.file("Subcrates/readme.txt", "");
  lib.file("neworder.pref", neworder({"[crate]Zed", "[crate]Smart One"}));
  auto ids = [] {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& c : crates()) out.emplace_back(c.id, c.depth);
    return out;
  };
  using V = std::vector<std::pair<std::string, int>>;
  // Zed and Smart One have lines in the order file and lead; abc has none. The text file is not a
  // crate and is left out.
  EXPECT_EQ(ids(), (V{{"Zed", 0}, {"smart:Smart One", 0}, {"abc", 0}, {"abc%%Kid", 1}}));
  (*prefOverride())["crate_sort_type"] = "1";
  EXPECT_EQ(ids(), (V{{"abc", 0}, {"abc%%Kid", 1}, {"smart:Smart One", 0}, {"Zed", 0}}));
  (*prefOverride())["crate_sort_type"] = "1.0";  // only exactly "1" switches it on
  EXPECT_EQ(ids().front().first, "Zed");

  // A library folder that is gone gives an empty list, not an error.
  std::filesystem::remove_all(lib.root());
  EXPECT_TRUE(crates().empty());
}

}  // namespace
}  // namespace marovek::Library

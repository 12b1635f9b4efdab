/*
 * Checks the three key conversions: camelotKey gives a code as text, camelotRank gives a number
 * with 99 for an unranked key, and serKey gives the form used by rules. The first two tests
 * compare them with the CAMELOT() table and with listed cases, where the three differ on the same
 * input. A second set of functions then does the same work through match() and regular
 * expressions, and both sets must agree on many generated keys. Since that reference relies on
 * match() and CAMELOT(), these have tests of their own.
 */
#include "tools/core/library/Keys.h"

#include <gtest/gtest.h>

#include "tools/core/library/Match.h"

namespace marovek::Library {
namespace {

TEST(Keys, TableHasEveryNoteName) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
      {{"Abm", "G#m"}, "1A"},  {{"B"}, "1B"},        {{"Ebm", "D#m"}, "2A"},  {{"F#", "Gb"}, "2B"},
      {{"Bbm", "A#m"}, "3A"},  {{"Db", "C#"}, "3B"}, {{"Fm"}, "4A"},          {{"Ab", "G#"}, "4B"},
      {{"Cm"}, "5A"},          {{"Eb", "D#"}, "5B"}, {{"Gm"}, "6A"},          {{"Bb", "A#"}, "6B"},
      {{"Dm"}, "7A"},          {{"F"}, "7B"},        {{"Am"}, "8A"},          {{"C"}, "8B"},
      {{"Em"}, "9A"},          {{"G"}, "9B"},        {{"Bm"}, "10A"},         {{"D"}, "10B"},
      {{"F#m", "Gbm"}, "11A"}, {{"A"}, "11B"},       {{"Dbm", "C#m"}, "12A"}, {{"E"}, "12B"},
  };
  size_t count = 0;
  for (const auto& [names, code] : rows) {
    for (const auto& name : names) {
      ++count;
      EXPECT_EQ(CAMELOT().at(name), code) << name;
      EXPECT_EQ(camelotKey(name), code) << name;
      EXPECT_EQ(serKey(name), code) << name;
      // stod stops at the letter, so "12B" gives 12 and the B adds a half: 12.5. The A code thus
      // ranks just before the B code of the same number.
      const double rank = std::stod(code) + (code.back() == 'B' ? 0.5 : 0);
      EXPECT_EQ(camelotRank(name), rank) << name;
    }
  }
  // The loops prove that every listed name is in the table; equal counts prove that the table has
  // no other names.
  EXPECT_EQ(CAMELOT().size(), count);
}

TEST(Keys, Notations) {
  struct Case {
    std::optional<std::string> key;
    std::string camelot;
    double rank;
    std::string ser;  // for a present key
  };
  // Each row runs one key through all three functions. "Amin" shows how they part: it stays as it
  // is for camelotKey, but becomes Am and so 8A for the rank and the rules.
  const std::vector<Case> cases = {
      {std::nullopt, "", 99, ""},
      {" \t ", "", 99, ""},
      {"Am", "8A", 8, "8A"},
      {"am", "am", 99, "am"},  // the table is case-sensitive
      {"8b", "8B", 8.5, "8B"},
      {" 9a ", "9A", 9, "9A"},
      {"08A", "08A", 8, "08A"},  // a leading zero stays
      {"4m", "11A", 99, "4m"},   // Open Key: converted, not ranked, not for rules
      {"1m", "8A", 99, "1m"},
      {"1d", "8B", 99, "1d"},
      {"6m", "1A", 99, "6m"},
      {"12d", "7B", 99, "12d"},
      {"1D", "8B", 99, "1D"},
      {"12M", "7A", 99, "12M"},
      {"Amin", "Amin", 8, "8A"},     // min and maj only in rank and rules
      {"AMIN", "AMIN", 8, "8A"},     // MIN becomes "m": Am
      {"aMin", "aMin", 99, "aMin"},  // am is not in the table
      {"Cmaj", "Cmaj", 8.5, "8B"},
      {"C maj", "C maj", 99, "C maj"},  // the space stays
      {"Gb min", "Gb min", 99, "Gb min"},
      {"Gbm", "11A", 11, "11A"},
      {"12b", "12B", 12.5, "12B"},
      {"0A", "0A", 0, "0A"},  // numbers outside 1-12 still pass
      {"13B", "13B", 13.5, "13B"},
      {"123A", "123A", 99, "123A"},
      {"A", "11B", 11.5, "11B"},
      {"xyz", "xyz", 99, "xyz"},
      {"\xD9\xA8"
       "A",
       "\xD9\xA8"
       "A",
       99,
       "\xD9\xA8"
       "A"},  // Arabic-Indic digit: not a number
  };
  for (const auto& c : cases) {
    const std::string label = c.key.value_or("(absent)");
    std::optional<std::string_view> view;
    if (c.key) view = *c.key;
    EXPECT_EQ(camelotKey(view), c.camelot) << label;
    EXPECT_EQ(camelotRank(view), c.rank) << label;
    // serKey is called with a present key only, so the absent case stops at the first two
    // functions.
    if (c.key) {
      EXPECT_EQ(serKey(*c.key), c.ser) << label;
    }
  }
}

// The key conversions written out with the regular expressions, as a reference for the
// hand-written matching.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(0, 1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  // Only spaces and tabs are removed. A line end stays, and also shields a space before it, so the
  // patterns' `$` has to deal with it.
  return s;
}
std::string upper(std::string s) {
  // toupper is undefined for negative values, which bytes beyond ASCII can be as plain char, hence
  // the cast.
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string lookup(const std::string& s) {
  const auto it = CAMELOT().find(s);
  return it == CAMELOT().end() ? s : it->second;
}
// match() returns texts and no positions, so the place is found again with rfind. That is right
// for patterns anchored at the end, where the last occurrence is the matched one. Anything after
// it is kept.
std::string replaceEnd(const std::string& s, const std::string& pattern, const std::string& with) {
  const auto m = match(s, pattern);
  if (!m) return s;
  const size_t at = s.rfind((*m)[0]);
  return s.substr(0, at) + with + s.substr(at + (*m)[0].size());
}
// "min" is tried before "maj", and each once: "Bminmaj" does not end in min, loses its maj and
// stays at "Bmin".
std::string minMaj(const std::string& s) {
  return replaceEnd(replaceEnd(s, "min$", "m"), "maj$", "");
}

// Open Key is tried first, on a circle of twelve shifted by seven: 4m gives (4 + 6) % 12 + 1 = 11,
// so 11A, and 6m wraps to 1A. Matching ignores case but the comparison of the letter does not, so
// both m and M are tested. Otherwise the number is kept as written, which leaves "08A" with its
// zero.
std::string refKey(const std::string& key) {
  const std::string s = trimmed(key);
  if (auto m = match(s, "^(\\d{1,2})([dm])$"))
    return std::to_string((std::stoi((*m)[1]) + 6) % 12 + 1) +
           ((*m)[2] == "m" || (*m)[2] == "M" ? "A" : "B");
  const std::string code = lookup(s);
  if (auto m = match(code, "^(\\d{1,2})([AB])$")) return (*m)[1] + upper((*m)[2]);
  return s;
}
// Here min and maj are rewritten before the table lookup, so "Cmaj" becomes C, 8B and 8.5. There
// is no Open Key step, so "4m" matches no code and ranks 99.
double refRank(const std::string& key) {
  const std::string code = lookup(minMaj(trimmed(key)));
  if (auto m = match(code, "^(\\d{1,2})([AB])$"))
    return std::stoi((*m)[1]) + (upper((*m)[2]) == "B" ? 0.5 : 0);
  return 99;
}
std::string refSer(const std::string& key) {
  const std::string s = trimmed(key);
  // The whole of s is returned in capitals, not just the groups as in refKey, so a line end that
  // `$` passed over would remain.
  if (match(s, "^\\d{1,2}[AB]$")) return upper(s);
  const auto it = CAMELOT().find(minMaj(s));
  // An unknown key comes back as trimmed, without the min and maj rewriting: "C maj" stays "C
  // maj".
  return it == CAMELOT().end() ? s : it->second;
}

TEST(Keys, AgreeWithTheRegularExpressions) {
  std::vector<std::string> bases;
  // The numbers lie inside, at and beyond the range 1-12. With a zero in front, 10 becomes "010A",
  // three digits that the two-digit patterns must refuse.
  for (int n : {0, 1, 5, 9, 10, 12, 13, 99}) {
    for (std::string l : {"A", "a", "B", "b", "m", "M", "d", "D", "C", ""})
      bases.push_back(std::to_string(n) + l);
    bases.push_back("0" + std::to_string(n) + "A");
  }
  for (const auto& [name, code] : CAMELOT()) bases.push_back(name);
  for (std::string s : {"Amin", "AMIN", "Amaj", "CMaJ", "C#min", "Ebmmin", "Abmaj", "min", "maj",
                        "", "Bminmaj", "x", "8 A", "A#minm"})
    bases.push_back(s);
  // `$` can also match before a final line end, so keys end in several kinds of these, including
  // U+0085 and U+2028 as UTF-8, doubled, and after a space.
  const std::vector<std::string> ends = {"",   " ",    "\t",       "\n",           "\r\n",
                                         "\r", "\n\n", "\xC2\x85", "\xE2\x80\xA8", " \n"};
  for (const auto& b : bases) {
    for (const auto& e : ends) {
      for (const std::string front : {"", " \t"}) {
        const std::string key = front + b + e;
        SCOPED_TRACE(testing::PrintToString(key));
        EXPECT_EQ(camelotKey(key), refKey(key));
        EXPECT_EQ(camelotRank(key), refRank(key));
        EXPECT_EQ(serKey(key), refSer(key));
      }
    }
  }
}

TEST(Keys, MatchIsCaseInsensitiveWithGroups) {
  // The whole match comes first, then the groups, in the case of the searched text. A group that
  // took no part is an empty string, and a pattern that does not compile gives the same nullopt as
  // no match.
  EXPECT_EQ(match("Track 12B mix", "(\\d+)([ab])"), (std::vector<std::string>{"12B", "12", "B"}));
  EXPECT_EQ(match("abc", "(x)?abc"), (std::vector<std::string>{"abc", ""}));
  EXPECT_EQ(match("ПРИВЕТ", "привет"), (std::vector<std::string>{"ПРИВЕТ"}));
  EXPECT_EQ(match("abc", "d"), std::nullopt);
  EXPECT_EQ(match("abc", "(unclosed"), std::nullopt);
}

}  // namespace
}  // namespace marovek::Library

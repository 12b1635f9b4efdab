/*
 * Pins down the JSON value type JS and the loose readers built on it. The first tests cover
 * writing, the next ones parsing, equality and the js... conversions, mostly as tables of inputs
 * and expected results. Many cases compare through text(), the compact form that also defines
 * equality, so a change in number or string output shows up in several tests at once. Values built
 * by code and values parsed from text treat duplicate keys differently, and both rules are fixed
 * here.
 */
#include "shared/JS.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace marovek {
namespace {

using namespace std::string_literals;

// Writes the shortest digits that read back as the same double. Plain notation runs from 1e-6 up
// to just below 1e21, with an exponent outside that range: 1e20 is written out in full, 1e21
// becomes "1e+21". Both zeros give "0", and NaN and the infinities give "null".
TEST(JSNumberText, WritesNumbersTheWayJavaScriptDoes) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {5, "5"},
      {-3, "-3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000"},
      {9007199254740992.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {0.0000015, "0.0000015"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-0.0, "0"},
      {0.0, "0"},
      {std::nan(""), "null"},
      {INFINITY, "null"},
      {-INFINITY, "null"},
      {123.456, "123.456"},
      {-0.5, "-0.5"},
      {1.5e300, "1.5e+300"},
      {-1e-7, "-1e-7"},
      {999999999999999.9, "999999999999999.9"},
      {1e16 + 2, "10000000000000002"},
      {123456789012345.6, "123456789012345.6"},
  };
  for (const auto& c : cases) EXPECT_EQ(JS::number(c.value), c.text) << c.text;
}

// Members keep the order in which they were built, so "b" stays before "a". An empty optional
// becomes null.
TEST(JSWriter, WritesCompactTextInBuiltOrder) {
  JS v = JS::Object{{"b", 1},
                    {"a", JS::Array{true, false, nullptr, "x"}},
                    {"e", JS::Object{}},
                    {"f", JS::Array{}},
                    {"n", JS::n(std::optional<int>())}};
  EXPECT_EQ(v.text(), R"({"b":1,"a":[true,false,null,"x"],"e":{},"f":[],"n":null})");
  EXPECT_EQ(JS::ints(std::vector<int>{1, -2}).text(), "[1,-2]");
  EXPECT_EQ(JS::nums({0.5, 2}).text(), "[0.5,2]");
  EXPECT_EQ(JS::s(std::optional<std::string>()).text(), "null");
  // write appends to the string it is given; the "x" already there must survive.
  std::string out = "x";
  JS(7).write(out);
  EXPECT_EQ(out, "x7");
}

TEST(JSWriter, EscapesStrings) {
  struct Case {
    // A hex escape in a C++ literal takes as many hex digits as follow, so a literal with "b"
    // after \xff is split in two. The NUL case needs an explicit length.
    std::string in, out;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x01\x1f"s, R"("\u0001\u001f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"/\x7f", "\"/\x7f\""},
      {"Привет €𝄞", "\"Привет €𝄞\""},
      // Bytes that are not UTF-8 leave as U+FFFD, one per maximal ill-formed subpart.
      {"a\xff"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JS(c.in).text(), c.out) << c.out;
}

// Building an object does not merge equal keys, unlike parsing. Lookup returns a pointer, null
// both for an unknown key and for a value that is no object.
TEST(JSWriter, DuplicateKeysBuiltByCodeAreAllWrittenAndLookupFindsTheLast) {
  JS v = JS::Object{{"a", 1}, {"b", 2}, {"a", 3}};
  EXPECT_EQ(v.text(), R"({"a":1,"b":2,"a":3})");
  ASSERT_NE(v["a"], nullptr);
  EXPECT_EQ(v["a"]->number(), 3);
  EXPECT_EQ(v["zz"], nullptr);
  EXPECT_EQ(JS(5)["a"], nullptr);
}

// An accessor for another kind gives null or nothing, never a converted value. Conversion is left
// to jsStr, jsNumOpt and the like.
TEST(JSAccessors, NeverConvert) {
  EXPECT_FALSE(JS("5").number());
  EXPECT_EQ(JS(5).string(), nullptr);
  EXPECT_EQ(JS(true).number(), std::nullopt);
  EXPECT_EQ(JS(nullptr).array(), nullptr);
  EXPECT_EQ(JS(JS::Array{}).object(), nullptr);
  EXPECT_EQ(JS(JS::Object{}).kind(), JS::Kind::Obj);
}

// Numbers are read more loosely than JSON allows: a leading plus, leading zeros and a bare dot on
// either side pass. The rest is strict, with no trailing commas, single quotes, byte order mark or
// text after the value. "1e999" overflows to infinity and so prints as null;
// "12345678901234567890" is rounded to the nearest double, whose shortest digits end in 7000.
TEST(JSParse, AcceptsAndRejects) {
  struct Case {
    std::string in;
    const char* out;  // compact text of the result; nullptr when the parse fails
  } cases[] = {
      {"", nullptr},
      {" \t\r\n", nullptr},
      {"1 2", nullptr},
      {" \t\n 42 \r\n", "42"},
      {"[1,]", nullptr},
      {"[,1]", nullptr},
      {"{\"a\":1,}", nullptr},
      {"{a:1}", nullptr},
      {"'x'", nullptr},
      {"+5", "5"},
      {"01", "1"},
      {".5", "0.5"},
      {"5.", "5"},
      {"-0", "0"},
      {"-", nullptr},
      {"NaN", nullptr},
      {"Infinity", nullptr},
      {"1e", nullptr},
      {"+-1", nullptr},
      {"1.5E+3", "1500"},
      {"-12.25e-2", "-0.1225"},
      {"12345678901234567890", "12345678901234567000"},
      {"1e999", "null"},
      {"\xEF\xBB\xBF{}", nullptr},
      {"truex", nullptr},
      {"tru", nullptr},
      {"nul", nullptr},
      {"[true,false,null]", "[true,false,null]"},
      {"{ \"a\" : [ 1 , { } ] , \"b\" : \"\" }", R"({"a":[1,{}],"b":""})"},
      {"{\"a\" 1}", nullptr},
      {"{\"a\":1 \"b\":2}", nullptr},
      {"[1 2]", nullptr},
      {"[", nullptr},
      {"{", nullptr},
      {"{\"a\":", nullptr},
      {"\"abc", nullptr},
      {"\"a\\", nullptr},
      {"{}x", nullptr},
      {"0x10", nullptr},
  };
  for (const auto& c : cases) {
    auto v = JS::parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(v) << c.in;
    } else {
      ASSERT_TRUE(v) << c.in;
      EXPECT_EQ(v->text(), c.out) << c.in;
    }
  }
  // text() prints negative zero as "0", so the table cannot show whether the sign was kept; the
  // sign bit can.
  auto negZero = JS::parse("-0");
  ASSERT_TRUE(negZero && negZero->number());
  EXPECT_TRUE(std::signbit(*negZero->number()));
}

TEST(JSParse, Strings) {
  struct Case {
    std::string in;
    std::optional<std::string> out;  // the decoded string; nothing when the parse fails
  } cases[] = {
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d")", "\xEF\xBF\xBD"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\u00e9\u20AC")", "é€"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\u12")", std::nullopt},
      {R"("\u12g4")", std::nullopt},
      {R"("\/\"\\\q")", "/\"\\q"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {"\"a\tb\nc\"", "a\tb\nc"},
      {"\"Привет\"", "Привет"},
      {"\"a\xff"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD"},
      {"\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\\\xC3\xA9\"", "é"},
  };
  for (const auto& c : cases) {
    auto v = JS::parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(v) << c.in;
      continue;
    }
    // string() is null for other kinds, so both levels are checked before the pointer is followed.
    ASSERT_TRUE(v && v->string()) << c.in;
    EXPECT_EQ(*v->string(), c.out) << c.in;
  }
  // A raw tab is accepted and written back as an escape; a supplementary character as UTF-8.
  EXPECT_EQ(JS::parse("\"a\tb\"")->text(), R"("a\tb")");
  EXPECT_EQ(JS::parse(R"("\ud83d\ude00")")->text(), "\"\xF0\x9F\x98\x80\"");
}

// The second "a" overwrites the value in the first one's place, so the object holds two members
// and "a" still comes before "b".
TEST(JSParse, DuplicateKeyKeepsFirstPlaceAndLastValue) {
  auto v = JS::parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text(), R"({"a":3,"b":2})");
  EXPECT_EQ(v->object()->size(), 2u);
}

// The repeats come after all 5000 originals, so each must find a key stored far earlier and change
// it in place.
TEST(JSParse, ManyKeysWithDuplicatesCollapseLikeTheSmallCase) {
  // Past the linear-scan size the hash index takes over; it must agree with the rule.
  std::string text = "{";
  std::string expect = "{";
  const int n = 5000;
  for (int i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Repeats keys 0, 7, 14 and so on up to 4998, 715 in all. Key 7 must end as -1, still in eighth
  // place, while key 8 keeps 8.
  for (int i = 0; i < n; i += 7) text += "\"k" + std::to_string(i) + "\":-1,";
  // Closes the list without a comma, since a trailing one would fail the parse.
  text += "\"last\":0}";
  for (int i = 0; i < n; ++i)
    expect += "\"k" + std::to_string(i) + "\":" + (i % 7 ? std::to_string(i) : "-1") + ",";
  expect += "\"last\":0}";
  auto v = JS::parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text(), expect);
}

// MAX_DEPTH itself is allowed and one level more fails. The huge inputs must be refused at the
// limit, before recursion could exhaust the stack.
TEST(JSParse, DepthIsBounded) {
  auto nested = [](int depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(JS::parse(nested(JS::MAX_DEPTH, '[', ']')));
  EXPECT_FALSE(JS::parse(nested(JS::MAX_DEPTH + 1, '[', ']')));
  EXPECT_FALSE(JS::parse(nested(1000000, '[', ']')));
  // The text is balanced and otherwise valid, so depth alone can make it fail. It shows that
  // objects count towards the limit as arrays do.
  std::string objs;
  for (int i = 0; i < 100000; ++i) objs += "{\"a\":";
  EXPECT_FALSE(JS::parse(objs + "1" + std::string(100000, '}')));
}

// Two values are equal when their compact texts are. NaN therefore equals null, whereas member
// order and repeated keys make a difference.
TEST(JSEquality, ComparesCompactTexts) {
  EXPECT_EQ(JS(1), JS(1.0));
  EXPECT_EQ(JS(-0.0), JS(0));
  EXPECT_EQ(JS(std::nan("")), JS(nullptr));
  EXPECT_EQ(JS(INFINITY), JS(-INFINITY));
  EXPECT_NE(JS(1), JS("1"));
  EXPECT_NE((JS(JS::Object{{"a", 1}, {"b", 2}})), (JS(JS::Object{{"b", 2}, {"a", 1}})));
  EXPECT_NE((JS(JS::Object{{"a", 1}, {"a", 1}})), (JS(JS::Object{{"a", 1}})));
}

// An array is joined with commas, nested arrays included, and null or NaN inside it leaves an
// empty place. A null pointer and a default-built value both give the empty string.
TEST(JSReaders, Str) {
  JS arr = JS::Array{1, nullptr, JS::Array{2, 3}, NAN, "x", true};
  EXPECT_EQ(jsStr(arr), "1,,2,3,,x,true");
  EXPECT_EQ(jsStr(JS(JS::Object{{"a", 1}})), "[object Object]");
  EXPECT_EQ(jsStr(nullptr), "");
  EXPECT_EQ(jsStr(JS()), "");
  EXPECT_EQ(jsStr(JS(false)), "false");
  EXPECT_EQ(jsStr(JS(1.5e-7)), "1.5e-7");
  EXPECT_EQ(jsStr(JS("t")), "t");
}

// Blank text counts as 0, and anything left over after the number gives nothing. Spaces, tabs and
// some Unicode blanks are trimmed, a line feed is not. Arrays act like their joined text: [] is ""
// and gives 0, ["3"] gives 3, [1,2] is "1,2" and gives nothing. A null pointer gives nothing,
// unlike a null value, which is 0; jsNum turns nothing into NaN.
TEST(JSReaders, NumOptAndNum) {
  struct Case {
    JS v;
    std::optional<double> out;
  } cases[] = {
      {" 12 ", 12},
      {"\t12\xC2\xA0\xE3\x80\x80", 12},  // tab, no-break space, ideographic space
      {"12\n", std::nullopt},
      {"", 0},
      {"   ", 0},
      {"12abc", std::nullopt},
      {"0x10", std::nullopt},
      {"inf", std::nullopt},
      {"-1.5e2", -150},
      {JS::Array{}, 0},
      {JS::Array{"3"}, 3},
      {JS::Array{1, 2}, std::nullopt},
      {JS(), 0},
      {true, 1},
      {false, 0},
      {JS::Object{}, std::nullopt},
      {7.5, 7.5},
  };
  for (const auto& c : cases) EXPECT_EQ(jsNumOpt(c.v), c.out) << c.v.text();
  EXPECT_EQ(jsNumOpt(nullptr), std::nullopt);
  EXPECT_TRUE(std::isnan(jsNum(nullptr)));
  EXPECT_TRUE(std::isnan(jsNum(JS("x"))));
  EXPECT_EQ(jsNum(JS("4")), 4);
}

// Drops the fraction towards zero, then wraps modulo 2^32 into the signed range: 3e9 - 4294967296
// = -1294967296. What is not a finite number gives 0, and so does 1e300, a multiple of 2^32.
TEST(JSReaders, Int32WrapsLikeToInt32) {
  struct Case {
    JS v;
    int64_t out;
  } cases[] = {
      {3e9, -1294967296},
      {-1.5, -1},
      {4294967297.0, 1},
      {2147483648.0, -2147483648LL},
      {-2147483649.0, 2147483647},
      {"12abc", 0},
      {NAN, 0},
      {INFINITY, 0},
      {2147483647.9, 2147483647},
      {-4294967296.0 * 3 - 5, -5},
      {"42", 42},
      {1e300, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(jsInt32(c.v), c.out) << c.v.text();
  EXPECT_EQ(jsInt32(nullptr), 0);
}

// Works like || on numbers: zero, negative zero and NaN give way to the second argument, while -1
// is kept.
TEST(JSReaders, Or) {
  EXPECT_EQ(jsOr(0, 5), 5);
  EXPECT_EQ(jsOr(NAN, 5), 5);
  EXPECT_EQ(jsOr(-1, 5), -1);
  EXPECT_EQ(jsOr(-0.0, 5), 5);
}

// Fixes the entries by index, so a reordering of FOCI fails here.
TEST(JSFoci, OrderAndDefault) {
  EXPECT_EQ(FOCI[0], "all");
  EXPECT_EQ(FOCI[1], "bass");
  EXPECT_EQ(FOCI[2], "melody");
}

}  // namespace
}  // namespace marovek

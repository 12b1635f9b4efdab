/*
 * Checks that property-list text is parsed into typed values, written back without loss, and
 * stored per domain as a file under HOME. The XML tests hand text straight to the static parse,
 * serialize and textOf. The fixture tests point HOME at a temporary folder, put raw files there,
 * and compare what Preferences objects report with what is on disk. HOME belongs to the whole
 * process, so it has to be changed before a domain's path is worked out and put back after each
 * test.
 */
#include "platform/Preferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace marovek {
namespace {

namespace fs = std::filesystem;
using V = Preferences::Value;
using D = Preferences::Dict;

// The body goes in as it is, unescaped and unchecked, so a test can put a broken body inside a
// sound envelope and know which part was refused.
std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         body + "\n</plist>\n";
}

// A temporary HOME for one test.
class PreferencesTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so it needs a writable buffer rather than c_str().
    std::string tmpl = (fs::temp_directory_path() / "prefs-home-XXXXXX").string();
    home_ = ::mkdtemp(tmpl.data());
    // Copied into a string before setenv runs, because the pointer from getenv may no longer hold
    // after the environment changes.
    old_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("HOME", old_.c_str(), 1);
    fs::remove_all(home_);
  }
  // Built without Preferences::path, so a wrong folder or suffix there shows up as a mismatch
  // instead of being repeated here.
  fs::path file(const std::string& domain) const {
    return home_ / "Library/Preferences" / (domain + ".plist");
  }
  // An output stream makes no folders, so they come first. The unnamed stream closes at the end of
  // its statement, so the text is in the file before the next call reads it, and an earlier file
  // of that domain is replaced.
  void put(const std::string& domain, const std::string& text) const {
    fs::create_directories(file(domain).parent_path());
    std::ofstream(file(domain)) << text;
  }
  fs::path home_;
  std::string old_;
};

TEST(PreferencesXml, ReadsEveryValueType) {
  // Each entry has its own trap: blanks round -42, a hexadecimal integer, an empty element in both
  // spellings, a comment between pairs, and base64 broken over lines. Inside CDATA nothing is
  // decoded, so &amp; stays five characters there, while outside it becomes one.
  const std::string text = plist(R"(<dict>
	<key>flag</key><true/>
	<key>off</key><false></false>
	<key>n</key><integer> -42 </integer>
	<key>big</key><integer>9223372036854775807</integer>
	<key>hex</key><integer>0x1F</integer>
	<key>r</key><real>1.5</real>
	<key>inf</key><real>-infinity</real>
	<key>s</key><string>a &amp; b &lt;c&gt; &#1046;&#x41; <![CDATA[<raw>&amp;]]></string>
	<key>empty</key><string/>
	<key>ru</key><string>Привет</string>
	<!-- a comment -->
	<key>d</key><data>
		AAEC
		/w==
	</data>
	<key>when</key><date>2024-01-15T00:00:00Z</date>
	<key>list</key><array><integer>1</integer><array/><dict/></array>
	<key>nested</key><dict><key>k</key><string>v</string></dict>
</dict>)");
  const auto v = Preferences::parse(text);
  // Stops the test when parsing fails, since *v below would read an empty optional.
  ASSERT_TRUE(v);
  // &#1046; is U+0416, in UTF-8 the bytes D0 96. The literal is split before the A because \x96A
  // would be read as one longer escape. AAEC decodes to 0, 1, 2 and /w== to 0xFF. The date is
  // 19737 days after 1970 began, times 86400 seconds, which gives 1705276800.
  const D want = {
      {"flag", V{true}},
      {"off", V{false}},
      {"n", V{int64_t{-42}}},
      {"big", V{int64_t{9223372036854775807}}},
      {"hex", V{int64_t{31}}},
      {"r", V{1.5}},
      {"inf", V{-HUGE_VAL}},
      {"s", V{std::string("a & b <c> \xD0\x96"
                          "A <raw>&amp;")}},
      {"empty", V{std::string()}},
      {"ru", V{std::string("Привет")}},
      {"d", V{Preferences::Data{0, 1, 2, 0xFF}}},
      {"when", V{Preferences::Date{1705276800}}},
      {"list", V{Preferences::Array{V{int64_t{1}}, V{Preferences::Array{}}, V{D{}}}}},
      {"nested", V{D{{"k", V{std::string("v")}}}}},
  };
  EXPECT_EQ(*v, V{want});
}

TEST(PreferencesXml, MalformedTextGivesNothing) {
  // Most entries are sound except for one thing, so a failure points at a single rule.
  // 9223372036854775808 is one more than the largest int64_t, &#0; and &#xD800; name code points
  // that XML text may not hold, and the runs of '[' and 'a' are bare text where a value element
  // belongs.
  const std::vector<std::string> bad = {
      "",
      "<plist>",
      plist("<dict><key>a</key></dict>"),           // key without value
      plist("<dict><string>a</string></dict>"),     // value without key
      plist("<dict><key>a</key><string>x</dict>"),  // unclosed
      plist("<integer>12a</integer>"),
      plist("<integer>9223372036854775808</integer>"),  // out of range
      plist("<integer></integer>"),
      plist("<real>1.2.3</real>"),
      plist("<data>AA*A</data>"),
      plist("<date>2024-13-01T00:00:00Z</date>"),
      plist("<date>2024-01-01</date>"),
      plist("<string>&bogus;</string>"),
      plist("<string>&#0;</string>"),
      plist("<string>&#xD800;</string>"),
      plist("<unknown/>"),
      plist("<true/><true/>"),  // two roots
      plist("<string>x</string>") + "trailing",
      plist(std::string(100000, '[')),
      plist(std::string(300, 'a')),
  };
  // The message is cut to 200 characters because one of the inputs is over 100000 long.
  for (const auto& text : bad) EXPECT_FALSE(Preferences::parse(text)) << text.substr(0, 200);

  // Nesting is bounded: deep arrays are refused rather than recursed into without limit.
  std::string deep;
  // These arrays are also never closed, so being refused is not the whole point: the call has to
  // return at all instead of running out of stack.
  for (int i = 0; i < 100000; ++i) deep += "<array>";
  EXPECT_FALSE(Preferences::parse(plist(deep)));
  std::string ok;
  // Fifty closed levels must still parse, which keeps the depth limit from being set too low for
  // real files.
  for (int i = 0; i < 50; ++i) ok += "<array>";
  for (int i = 0; i < 50; ++i) ok += "</array>";
  EXPECT_TRUE(Preferences::parse(plist(ok)));
}

TEST(PreferencesXml, WrittenTextReadsBackTheSame) {
  // The smallest int64_t is written as a subtraction because its digits without the sign do not
  // fit the type. 0.1 has no exact binary form, so the text must carry enough digits to give the
  // same double back. Date -1 is one second before 1970.
  const V root{D{
      {"a & <b>", V{std::string("x & y < z > \"q\" 'r'\nline")}},
      {"n", V{int64_t{-9223372036854775807 - 1}}},
      {"r", V{0.1}},
      {"t", V{true}},
      {"d", V{Preferences::Data{1, 2, 3, 4, 5}}},
      {"d0", V{Preferences::Data{}}},
      {"date", V{Preferences::Date{-1}}},
      {"list", V{Preferences::Array{V{false}, V{D{}}, V{Preferences::Array{V{2.5}}}}}},
  }};
  const std::string text = Preferences::serialize(root);
  // Looks at the text itself, since a round trip alone would also pass if writer and reader both
  // left out the escaping of keys.
  EXPECT_NE(text.find("<key>a &amp; &lt;b&gt;</key>"), std::string::npos);
  EXPECT_EQ(Preferences::parse(text), root);
}

// The text does not tell types apart: true, the integer 1 and the real 1.0 all come out as "1".
// Dates are given in UTC with the offset spelled out.
TEST(PreferencesXml, TextForms) {
  EXPECT_EQ(Preferences::textOf(V{true}), "1");
  EXPECT_EQ(Preferences::textOf(V{false}), "0");
  EXPECT_EQ(Preferences::textOf(V{int64_t{-7}}), "-7");
  EXPECT_EQ(Preferences::textOf(V{1.0}), "1");
  EXPECT_EQ(Preferences::textOf(V{0.25}), "0.25");
  EXPECT_EQ(Preferences::textOf(V{std::string("x")}), "x");
  EXPECT_EQ(Preferences::textOf(V{Preferences::Date{1705276800}}), "2024-01-15 00:00:00 +0000");
}

TEST_F(PreferencesTest, ReadsOneValueFromTheDomainFile) {
  put("com.serato.seratodj",
      plist("<dict><key>crate_sort_type</key><integer>1</integer>"
            "<key>x</key><string>old</string><key>x</key><string>new</string>"
            "<key>flag</key><true/></dict>"));
  const Preferences p("com.serato.seratodj");
  EXPECT_EQ(p.text("crate_sort_type"), "1");
  EXPECT_EQ(p.text("x"), "new");  // a later duplicate wins
  EXPECT_EQ(p.text("flag"), "1");
  // A missing key and a missing domain file give the same empty answer, so a caller of text cannot
  // tell them apart.
  EXPECT_EQ(p.text("missing"), std::nullopt);
  EXPECT_EQ(Preferences("other.domain").text("x"), std::nullopt);

  put("broken", "<plist><dict><key>a</key>");
  EXPECT_EQ(Preferences("broken").read(), std::nullopt);
  put("array", plist("<array/>"));
  EXPECT_EQ(Preferences("array").read(), std::nullopt);  // the top level must be a dictionary
}

TEST_F(PreferencesTest, DomainsStayInsideThePreferencesFolder) {
  // The last name is built with its length, because a plain literal would end at the NUL and leave
  // the acceptable name "a". An empty path is the sign of refusal, and write and set have to fail
  // for the same names.
  for (const std::string& domain :
       std::vector<std::string>{"../escape", "a/b", "", ".", "..", std::string("a\0b", 3)}) {
    EXPECT_EQ(Preferences::path(domain), "") << domain;
    EXPECT_FALSE(Preferences(domain).write({{"k", V{true}}})) << domain;
    EXPECT_FALSE(Preferences(domain).set("k", V{true})) << domain;
  }
  // This is where "../escape" would have landed if the name had been joined to the folder
  // unchecked.
  EXPECT_FALSE(fs::exists(home_ / "Library/escape.plist"));
  EXPECT_EQ(Preferences::path("com.x"), (home_ / "Library/Preferences/com.x.plist").string());
}

TEST_F(PreferencesTest, WritesWholeAndAtomically) {
  const Preferences p("com.example.app");
  ASSERT_TRUE(p.set("setupDone", V{true}));  // creates the folders and the file
  ASSERT_TRUE(p.set("setupStep", V{int64_t{3}}));
  ASSERT_TRUE(p.set("setupDone", V{false}));
  // setupStep survives the later change of setupDone, so set keeps the other keys already in the
  // file.
  EXPECT_EQ(p.read(), (D{{"setupDone", V{false}}, {"setupStep", V{int64_t{3}}}}));

  // No temporary file is left beside it, and it is readable by others like any preferences file.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(file("com.example.app").parent_path())) {
    ++files;
    EXPECT_EQ(e.path().filename(), "com.example.app.plist");
  }
  EXPECT_EQ(files, 1u);
  // The mask drops the file type bits and leaves the permissions: the owner may write, all others
  // may only read.
  struct stat st {};
  ASSERT_EQ(::stat(file("com.example.app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Setting a key removes later duplicates that would hide it.
  put("dups", plist("<dict><key>a</key><integer>1</integer><key>b</key><true/>"
                    "<key>a</key><integer>2</integer></dict>"));
  ASSERT_TRUE(Preferences("dups").set("a", V{int64_t{5}}));
  EXPECT_EQ(Preferences("dups").read(), (D{{"a", V{int64_t{5}}}, {"b", V{true}}}));

  // A write that cannot happen leaves the old file.
  fs::permissions(file("com.example.app").parent_path(),
                  fs::perms::owner_read | fs::perms::owner_exec);
  // Root is not bound by the folder's permission bits, so its write would succeed and the check
  // would fail for no reason.
  if (::geteuid() != 0) {
    EXPECT_FALSE(p.set("setupStep", V{int64_t{4}}));
    EXPECT_EQ(p.text("setupStep"), "3");
  }
  // Without the write permission back on the folder, TearDown could not delete the files in it.
  fs::permissions(file("com.example.app").parent_path(), fs::perms::owner_all);
}

// The app's own domain read at every start: a file that cannot be read for a reason that may
// pass is never replaced, and never holds a start up; a damaged one is kept aside and replaced,
// so a choice made once (the set-up done) holds at the next start. Another program's damaged
// domain (Serato's, which the core sets a key of) is left alone.
TEST_F(PreferencesTest, AFileThatCannotBeReadIsLeftAloneAndADamagedOneKeptAsideAndReplaced) {
  // Reads through a stream buffer iterator, which skips no white space, so the comparison is byte
  // for byte.
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Matches only the fixed start of the kept copy's name. What follows the dash is left open, so
  // the tests do not depend on it.
  auto kept = [&](const std::string& domain) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(file(domain).parent_path()))
      if (e.path().filename().string().starts_with(domain + ".plist.unreadable-"))
        out.push_back(e.path());
    return out;
  };
  const std::string whole = plist("<dict><key>a</key><true/></dict>");
  struct Damaged {
    const char* what;
    std::string bytes;
  };
  // The third case is a well-formed property list. It counts as damaged because its top level is
  // an array, which has no place for a key.
  for (const Damaged& d : {Damaged{"not a plist", "not a plist"},
                           Damaged{"cut short", whole.substr(0, whole.size() / 2)},
                           Damaged{"no dictionary", plist("<array/>")}}) {
    SCOPED_TRACE(d.what);
    const std::string domain = std::string("damaged ") + d.what;
    put(domain, d.bytes);
    // Another program's domain is left as it is.
    EXPECT_FALSE(Preferences(domain).set("setupDone", V{true}));
    EXPECT_EQ(slurp(file(domain)), d.bytes);
    EXPECT_TRUE(kept(domain).empty());
    // The same damaged file is now opened with the other policy. read still gives nothing, while
    // set succeeds and starts from an empty dictionary; the old bytes must survive in exactly one
    // kept copy.
    const Preferences p(domain, Preferences::Damaged::keptAsideAndReplaced);
    EXPECT_FALSE(p.read());
    ASSERT_TRUE(p.set("setupDone", V{true}));
    EXPECT_EQ(p.read(), (D{{"setupDone", V{true}}}));
    ASSERT_EQ(kept(domain).size(), 1u);
    EXPECT_EQ(slurp(kept(domain)[0]), d.bytes);
    ASSERT_TRUE(p.set("setupStep", V{int64_t{2}}));  // whole now: nothing more kept
    EXPECT_EQ(kept(domain).size(), 1u);
  }

  // A folder, a pipe (no start waits for a writer) and a link to a missing file in its place.
  fs::create_directories(file("folder"));
  // Opening a pipe to read normally blocks until a writer comes, and none ever does here, so a
  // plain open would hang the test.
  ASSERT_EQ(::mkfifo(file("pipe").c_str(), 0644), 0);
  // Opening this link fails as if there were no file, yet the name is taken. It must not be
  // treated like the absent file that set is free to create.
  fs::create_symlink(home_ / "share/missing.plist", file("link"));
  for (const char* domain : {"folder", "pipe", "link"}) {
    SCOPED_TRACE(domain);
    const Preferences p(domain, Preferences::Damaged::keptAsideAndReplaced);
    EXPECT_FALSE(p.read());
    EXPECT_FALSE(p.set("setupDone", V{true}));
    EXPECT_TRUE(kept(domain).empty());
  }
  // These look at the entries themselves, without following the link: a new file renamed over one
  // of them would have turned it into a regular file.
  EXPECT_TRUE(fs::is_directory(file("folder")));
  EXPECT_TRUE(fs::is_fifo(file("pipe")));
  EXPECT_TRUE(fs::is_symlink(file("link")));
}

}  // namespace
}  // namespace marovek

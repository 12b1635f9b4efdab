// Every text of the app, as its sources hold them (adjacent literals joined, comments left
// out), names this platform's own things: no other platform's computer, settings, file
// browser or dock. Names of the phone apps and of Serato are fine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace marovek::app {
namespace {

namespace fs = std::filesystem;

struct Text {
  std::string file;
  int line = 0;
  std::string text;
};

// The string literals of a C++ source; literals with only blanks or comments between them
// are one text, as the compiler joins them.
std::vector<Text> literals(const std::string& file, const std::string& src) {
  std::vector<Text> out;
  bool joinable = false;  // nothing but blanks and comments since the last literal
  int line = 1;
  for (size_t i = 0; i < src.size();) {
    char c = src[i];
    if (c == '\n') ++line;
    if (src.compare(i, 2, "//") == 0) {
      i = src.find('\n', i);
      if (i == std::string::npos) break;
      continue;
    }
    if (src.compare(i, 2, "/*") == 0) {
      size_t end = src.find("*/", i + 2);
      end = end == std::string::npos ? src.size() : end + 2;
      for (size_t k = i; k < end; ++k) line += src[k] == '\n';
      i = end;
      continue;
    }
    if (c == '\'' && i > 0 && isxdigit(static_cast<unsigned char>(src[i - 1]))) {
      ++i;  // a digit separator
      continue;
    }
    if (c == '\'') {  // a character literal
      size_t k = i + 1;
      while (k < src.size() && src[k] != '\'' && src[k] != '\n') k += src[k] == '\\' ? 2 : 1;
      i = k + 1;
      joinable = false;
      continue;
    }
    bool raw = c == 'R' && i + 1 < src.size() && src[i + 1] == '"' &&
               (i == 0 || !(isalnum(static_cast<unsigned char>(src[i - 1])) || src[i - 1] == '_') ||
                src.compare(i - 2, 2, "u8") == 0);
    if (c == '"' || raw) {
      std::string text;
      int at = line;
      if (raw) {
        size_t open = src.find('(', i + 2);
        std::string delim = ")" + src.substr(i + 2, open - i - 2) + "\"";
        size_t close = src.find(delim, open);
        text = src.substr(open + 1, close - open - 1);
        for (char t : text) line += t == '\n';
        i = close + delim.size();
      } else {
        size_t k = i + 1;
        while (k < src.size() && src[k] != '"') {
          if (src[k] == '\\') {
            text += src[k + 1] == 'n' ? '\n' : src[k + 1];
            k += 2;
          } else {
            text += src[k++];
          }
        }
        i = k + 1;
      }
      if (joinable && !out.empty() && out.back().file == file) out.back().text += text;
      else out.push_back({file, at, text});
      joinable = true;
      continue;
    }
    if (!isspace(static_cast<unsigned char>(c)) && !(c == '8' || c == 'u' || c == 'U' || c == 'L'))
      joinable = false;
    ++i;
  }
  return out;
}

std::vector<Text> appTexts() {
  std::vector<Text> out;
  for (const auto& e : fs::recursive_directory_iterator(MAROVEK_SOURCE_DIR "/tools/app")) {
    std::string ext = e.path().extension();
    if (ext != ".cpp" && ext != ".h") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    std::string rel = fs::relative(e.path(), MAROVEK_SOURCE_DIR).string();
    for (Text& t : literals(rel, s.str())) out.push_back(std::move(t));
  }
  return out;
}

TEST(AppTexts, LiteralsAreReadAsTheCompilerJoinsThem) {
  auto t = literals("f", "a(\"This \" // note\n  \"Mac runs\"); b('\"'); c(R\"x(raw \"Dock\")x\");");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].text, "This Mac runs");
  EXPECT_EQ(t[1].text, "raw \"Dock\"");
  EXPECT_EQ(literals("f", "x = 1'000; y(\"one\"); z(\"two\");").size(), 2u);
}

TEST(AppTexts, NameNoOtherPlatform) {
  const std::regex other(R"(\bMac\b|macOS|System Settings|System Preferences|\bFinder\b|\bDock\b)");
  std::vector<Text> texts = appTexts();
  ASSERT_GT(texts.size(), 500u) << "the app's sources were not read";
  for (const Text& t : texts)
    EXPECT_FALSE(std::regex_search(t.text, other)) << t.file << ":" << t.line << ": " << t.text;
  // The set-up window's own words are among those read.
  bool welcome = false;
  for (const Text& t : texts) welcome |= t.text.find("This computer runs a small helper") != std::string::npos;
  EXPECT_TRUE(welcome);
}

}  // namespace
}  // namespace marovek::app

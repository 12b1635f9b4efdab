/*
 * Checks the log's clock text and the lines it writes. Fixed clock fields go through Log::time
 * first, then the form without arguments is compared with the current local time. The last two
 * tests write to temporary files and read them back with readLines. The zone set by one test stays
 * set for the rest of the process, so the line tests match only the shape of a time, not its
 * value.
 */
#include "shared/Log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace marovek {
namespace {

// Sets only the clock fields; the date fields stay zero, so an expected text can rest on nothing
// but hour, minute and second.
std::tm at(int h, int m, int s) {
  std::tm t{};
  t.tm_hour = h, t.tm_min = m, t.tm_sec = s;
  return t;
}

TEST(LogTest, TimeUsesTwelveHourClockWithoutLeadingZero) {
  struct Case {
    int h, m, s;
    std::string text;
  } cases[] = {
      {0, 0, 0, "12:00:00 AM"},    {0, 5, 7, "12:05:07 AM"},    {1, 0, 0, "1:00:00 AM"},
      {9, 5, 7, "9:05:07 AM"},     {11, 59, 59, "11:59:59 AM"}, {12, 0, 0, "12:00:00 PM"},
      {12, 30, 5, "12:30:05 PM"},  {13, 1, 2, "1:01:02 PM"},    {21, 5, 7, "9:05:07 PM"},
      {23, 59, 59, "11:59:59 PM"},
  };
  for (const auto& c : cases) EXPECT_EQ(Log::time(at(c.h, c.m, c.s)), c.text);
}

std::string formatNow(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return Log::time(local);
}

TEST(LogTest, TimeIsLocalTime) {
  // A zone far from UTC shows whether local time is used.
  ::setenv("TZ", "Asia/Kathmandu", 1);
  ::tzset();
  std::time_t before = std::time(nullptr);
  std::string now = Log::time();
  std::time_t after = std::time(nullptr);
  std::set<std::string> allowed;
  // The clock may tick between the two readings, so the text of each second from before to after
  // is accepted.
  for (std::time_t t = before; t <= after; ++t) allowed.insert(formatNow(t));
  EXPECT_TRUE(allowed.count(now)) << now;
  // Kathmandu is UTC+5:45, so the minutes differ from UTC's by 45 mod 60.
  std::tm utc{};
  gmtime_r(&before, &utc);
  std::tm local{};
  localtime_r(&before, &local);
  // Adding 60 keeps the remainder from going negative: 10:30 UTC is 16:15 there, and 15 - 30 + 60
  // gives 45.
  EXPECT_EQ((local.tm_min - utc.tm_min + 60) % 60, 45);
}

// Keeps the newline in each line, and returns a last piece without one as its own entry, so a
// missing newline shows up in the tests.
std::vector<std::string> readLines(std::FILE* f) {
  std::rewind(f);
  std::vector<std::string> lines;
  std::string cur;
  for (int c; (c = std::fgetc(f)) != EOF;) {
    cur += static_cast<char>(c);
    // A moved-from string has no specified content, so it is cleared before the next line is
    // gathered.
    if (c == '\n') lines.push_back(std::move(cur)), cur.clear();
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

TEST(LogTest, LineIsTimeSpaceTextNewline) {
  std::FILE* f = std::tmpfile();
  ASSERT_TRUE(f);
  Log::line(f, "сервер запущен");
  Log::line(f, "");
  auto lines = readLines(f);
  ASSERT_EQ(lines.size(), 2u);
  const std::string prefix = "(1[0-2]|[1-9]):[0-5][0-9]:[0-5][0-9] [AP]M ";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(prefix + "сервер запущен\n"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(prefix + "\n"))) << lines[1];
  std::fclose(f);
}

TEST(LogTest, LinesFromManyThreadsStayWhole) {
  std::FILE* f = std::tmpfile();
  ASSERT_TRUE(f);
  // Unbuffered, so every write goes to the file at once and could interleave if unlocked.
  std::setvbuf(f, nullptr, _IONBF, 0);
  const int threads = 8, each = 200;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      // Number and letter belong together: thread 2 writes 300 times 'c', so a line mixed from two
      // threads can be told.
      std::string text = "thread " + std::to_string(t) + " " + std::string(300, 'a' + t);
      for (int i = 0; i < each; ++i) Log::line(f, text);
    });
  // All writers must be done before readLines moves the file position they share.
  for (auto& t : pool) t.join();
  auto lines = readLines(f);
  ASSERT_EQ(lines.size(), static_cast<size_t>(threads * each));
  // The second group takes one letter and \2{299} asks for the same one 299 times more, 300 in
  // all.
  const std::regex whole("[0-9]{1,2}:[0-9]{2}:[0-9]{2} [AP]M thread ([0-7]) ([a-h])\\2{299}\n");
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, whole)) << l;
    EXPECT_EQ(m[1].str()[0] - '0', m[2].str()[0] - 'a');
  }
  std::fclose(f);
}

}  // namespace
}  // namespace marovek

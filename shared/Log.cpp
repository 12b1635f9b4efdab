#include "shared/Log.h"

#include <mutex>

namespace marovek {

namespace {

std::mutex& lock() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string Log::time(const std::tm& t) {
  // Formatted by hand: en_US's "h:mm:ss a" must not depend on which locales are installed.
  int hour = t.tm_hour % 12;
  if (hour == 0) hour = 12;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d:%02d:%02d %s", hour, t.tm_min, t.tm_sec,
                t.tm_hour < 12 ? "AM" : "PM");
  return buf;
}

std::string Log::time() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return time(local);
}

void Log::line(std::string_view text) { line(stdout, text); }

void Log::line(std::FILE* out, std::string_view text) {
  std::string s = time();
  s.reserve(s.size() + text.size() + 2);
  s += ' ';
  s += text;
  s += '\n';
  std::lock_guard<std::mutex> g(lock());
  std::fwrite(s.data(), 1, s.size(), out);
  // Line-buffered in effect even when the stream was left fully buffered.
  std::fflush(out);
}

}  // namespace marovek

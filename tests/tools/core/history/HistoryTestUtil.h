// A temporary history folder and Serato library, a time zone for one test, and local instants.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/tools/core/program/CoreRun.h"
#include "tools/core/host/History.h"
#include "tools/core/library/Files.h"

namespace marovek::test {

// History::DIR() and the library root point into a fresh folder while it lives.
class TempHistory {
 public:
  TempHistory() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "history-XXXXXX").string();
    home = ::mkdtemp(tmpl.data());
    oldDir_ = History::DIR();
    oldRoot_ = Library::ROOT();
    History::DIR() = home + "/Music/MAROVEK History/";
    Library::ROOT() = home + "/Music/_Serato_/";
  }
  ~TempHistory() {
    History::DIR() = oldDir_;
    Library::ROOT() = oldRoot_;
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  std::string dayFile(const std::string& day) const { return History::DIR() + day + ".csv"; }
  void write(const std::string& path, const std::string& bytes) const {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  std::string home;

 private:
  std::string oldDir_, oldRoot_;
};

// TZ set for the life of the object.
class Zone {
 public:
  explicit Zone(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~Zone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Milliseconds since 1970 of a local wall time in the zone in force.
inline double localMs(int y, int mo, int d, int h, int mi, int s = 0) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return static_cast<double>(::mktime(&tm)) * 1000.0;
}

}  // namespace marovek::test

#include "shared/Support.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace marovek {

namespace {

std::string home() {
  if (const char* h = std::getenv("HOME")) return h;
  // No HOME in the environment: ask the user database, as the system's home lookup does.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir)
    return pw.pw_dir;
  return {};
}

}  // namespace

std::string Support::resolve() {
  if (const char* dir = std::getenv("MAROVEK_SUPPORT_DIR")) return dir;
  return home() + "/Library/Application Support/MAROVEK Remote";
}

const std::string& Support::dir() {
  static const std::string value = resolve();
  return value;
}

bool Support::create(std::error_code* error) {
  std::error_code ec;
  std::filesystem::create_directories(dir(), ec);
  if (error) *error = ec;
  return !ec;
}

}  // namespace marovek

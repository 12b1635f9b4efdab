#include "platform/PrivateFolder.h"

#include <errno.h>
#include <sys/stat.h>

namespace marovek {

bool PrivateFolder::make(const std::string& path) {
  if (path.empty()) return false;
  // Each prefix in turn: a parent that is missing is made the same way.
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    std::string part = path.substr(0, at);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (at == std::string::npos) break;
  }
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace marovek

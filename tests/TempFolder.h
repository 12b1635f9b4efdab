#pragma once

// A folder of the test's own under /tmp, removed with everything in it at the end of the scope.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace marovek::test {

struct TempFolder {
  std::filesystem::path dir;
  explicit TempFolder(const std::string& prefix = "marovek-test") {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    dir = ::mkdtemp(tmpl.data());
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // What the folder holds, without its subfolders' contents.
  std::vector<std::filesystem::path> files() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path());
    return out;
  }
};

}  // namespace marovek::test

// Crate and smart-crate files read through the crate reader: the input is written as the file
// of a crate and of a smart crate in a scratch library, with itself as the track database.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/core/library/CrateReader.h"
#include "tools/core/library/Files.h"
#include "tools/core/library/Prefs.h"

namespace {

// One scratch library per process, removed at exit (kept on the heap so that it outlives the
// exit handlers).
const std::filesystem::path& scratch() {
  static const std::filesystem::path* dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "crate-fuzz-XXXXXX").string();
    auto* d = new std::filesystem::path(::mkdtemp(tmpl.data()));
    std::filesystem::create_directories(*d / "Subcrates");
    std::filesystem::create_directories(*d / "SmartCrates");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch(), ec);
    });
    return d;
  }();
  return *dir;
}

void put(const std::filesystem::path& p, const uint8_t* data, size_t size) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace marovek::Library;
  const std::filesystem::path& dir = scratch();
  ROOT() = dir.string() + "/";
  prefOverride().emplace();
  (*prefOverride())["library_include_subcrates"] = "1";
  put(dir / "Subcrates/F.crate", data, size);
  put(dir / "Subcrates/F%%Kid.crate", data, size);
  put(dir / "SmartCrates/S.scrate", data, size);
  put(dir / "database V2", data, size);
  size_t rows = 0;
  const std::vector<FileCrate> list = {{"F", "F", 0, false}, {"F%%Kid", "Kid", 1, false}};
  for (const auto& c : {crate("F", list), crate("smart:S"), crate("F")}) {
    for (size_t i = 0; i < c.tracks.size(); ++i)
      if (c.tracks[i].n < 1 || c.tracks[i].path.empty() || c.tracks[i].path[0] != '/')
        __builtin_trap();
    rows += c.tracks.size();
  }
  return rows == SIZE_MAX;
}

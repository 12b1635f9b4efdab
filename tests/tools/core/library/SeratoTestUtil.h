#pragma once
// A scratch copy of a generated master.sqlite that a test may change through its own writing
// connection (with Serato's collation registered), and the facts its generator recorded.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/core/library/SeratoDB.h"

namespace marovek::test {

inline std::string masterOf(const std::string& home) {
  return home + "/Library/Application Support/Serato/Library/master.sqlite";
}

inline std::vector<std::vector<std::string>> manifest(const std::string& home) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(home + "/master-manifest.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream s(line);
    std::string x;
    while (std::getline(s, x, '\t')) f.push_back(x);
    if (!line.empty() && line.back() == '\t') f.emplace_back();
    out.push_back(std::move(f));
  }
  return out;
}

class Scratch {
 public:
  // A copy in a folder of its own, or at `at` (folders made; left there at the end).
  explicit Scratch(const std::string& fromHome, const std::string& at = "") {
    if (at.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "serato-db-XXXXXX").string();
      dir_ = ::mkdtemp(tmpl.data());
      file_ = dir_ + "/master.sqlite";
    } else {
      file_ = at;
      std::filesystem::create_directories(std::filesystem::path(at).parent_path());
    }
    if (!fromHome.empty()) std::filesystem::copy_file(masterOf(fromHome), file_);
  }
  ~Scratch() {
    if (w_) sqlite3_close(w_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  const std::string& file() const { return file_; }
  const std::string& dir() const { return dir_; }

  // Runs SQL through the writing connection; false (with the message) when it fails.
  bool exec(const std::string& sql) {
    if (!w_) {
      if (sqlite3_open(file_.c_str(), &w_) != SQLITE_OK) return false;
      sqlite3_create_collation_v2(w_, "serato_asset_string_comparator", SQLITE_UTF8, nullptr,
                                  &SeratoDB::seratoCompare, nullptr);
    }
    char* err = nullptr;
    const bool ok = sqlite3_exec(w_, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK;
    if (err) {
      error = err;
      sqlite3_free(err);
    }
    return ok;
  }
  std::string error;

 private:
  std::string dir_, file_;
  sqlite3* w_ = nullptr;
};

}  // namespace marovek::test

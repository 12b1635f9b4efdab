// Files of a folder that cannot be read for a while, in each way a disk or a user makes them
// so, and that then read again: reads that fail with an I/O error after the file opened (a link
// into a FUSE mount of the test's own; needs root), a file without permissions (holds only for
// a reader without root's file capabilities: see tests/FileModesHold.h), a folder in the file's
// place, a link to a file not there yet (on a share not mounted).
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/tools/core/sensing/FailingMount.h"

namespace marovek::test {

enum class Unreadable { ioError, noPermission, folder, missingTarget };

class UnreadableFiles {
 public:
  UnreadableFiles(Unreadable how, std::filesystem::path folder)
      : how_(how), folder_(std::move(folder)) {
    if (how == Unreadable::ioError) mount_ = std::make_unique<FailingMount>();
  }

  static const char* name(Unreadable how) { return kind(how).name; }
  // What a read of such a file answers.
  std::string why() const { return kind(how_).why; }

  // The file `name` of the folder, holding `bytes` once it reads; false when it could not be
  // made so (a FUSE mount needs root).
  bool make(const std::string& name, const std::string& bytes) {
    files_.emplace_back(name, bytes);
    const std::filesystem::path file = folder_ / name;
    std::error_code ec;
    switch (how_) {
      case Unreadable::ioError:
        if (!mount_->ok()) return false;
        std::filesystem::create_symlink(mount_->put(name, bytes), file, ec);
        return !ec;
      case Unreadable::noPermission:
        std::ofstream(file, std::ios::binary) << bytes;
        return ::chmod(file.c_str(), 0) == 0;
      case Unreadable::missingTarget:
        std::filesystem::create_symlink(target(name), file, ec);
        return !ec;
      case Unreadable::folder:
        break;
    }
    return std::filesystem::create_directory(file, ec);
  }

  // The failure passes at once for every file made.
  bool pass() {
    if (how_ == Unreadable::ioError) {
      mount_->failing(false);
      return true;
    }
    for (const auto& [name, bytes] : files_) {
      const std::filesystem::path file = folder_ / name;
      if (how_ == Unreadable::noPermission) {
        if (::chmod(file.c_str(), 0600) != 0) return false;
        continue;
      }
      if (how_ == Unreadable::missingTarget) {
        std::ofstream(target(name), std::ios::binary) << bytes;
        continue;
      }
      // The file takes the folder's place in one step.
      const std::filesystem::path real = folder_ / ("." + name + ".real");
      std::ofstream(real, std::ios::binary) << bytes;
      if (::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, file.c_str(), RENAME_EXCHANGE) != 0)
        return false;
      std::error_code ec;
      std::filesystem::remove_all(real, ec);
    }
    return true;
  }

 private:
  struct Kind {
    const char* name;
    const char* why;
  };
  static const Kind& kind(Unreadable how) {
    static const Kind kinds[] = {{"reads failing", "Input/output error"},
                                 {"no permission", "Permission denied"},
                                 {"a folder in its place", "Is a directory"},
                                 {"a link to a file not there yet", "a link to a missing file"}};
    return kinds[int(how)];
  }

  std::filesystem::path target(const std::string& name) const {
    return folder_ / ("." + name + ".target");
  }

  Unreadable how_;
  std::filesystem::path folder_;
  std::unique_ptr<FailingMount> mount_;
  std::vector<std::pair<std::string, std::string>> files_;
};

}  // namespace marovek::test

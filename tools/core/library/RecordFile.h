#pragma once
// A file of Serato's records read a piece at a time: a file of any size costs a bounded buffer
// (the largest single record aside), where reading it whole would hold all of it at once.
#include <functional>
#include <string>
#include <string_view>

namespace marovek::Library {

class RecordFile {
 public:
  // Opens the file; ok() is false when it cannot be.
  explicit RecordFile(const std::string& path);
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Every top-level record in file order, as eachRecord gives those of the whole file, read
  // from where the file stands. False when the file could not be read to its end (the records
  // before the failure were given).
  using Each = std::function<void(std::string_view tag, std::string_view payload)>;
  bool each(const Each& fn);
  // Back to the start, for another each(); false when the file cannot go back (a pipe).
  bool rewind();

 private:
  int fd_ = -1;
};

}  // namespace marovek::Library

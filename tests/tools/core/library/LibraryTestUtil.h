/*
 * Turns tags, text and numbers into record bytes, and puts such bytes into a library folder that
 * lives as long as its TempLibrary object. The builders nest: a payload can itself be the result
 * of rec() or textRec(). TempLibrary redirects the process-wide ROOT() and prefOverride(), so a
 * test should keep just one alive at a time.
 */
#pragma once
// Builders of Serato record bytes and a temporary library folder for the library tests.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "tools/core/library/Files.h"
#include "tools/core/library/Prefs.h"

namespace marovek::Library::test {

// The layout is tag, payload length as four big-endian bytes, payload: "abcd" with "xy" gives 00
// 00 00 02 between them, ten bytes in all. The tag's length is not checked, so callers must pass
// four bytes.
inline std::string rec(std::string_view tag, std::string_view payload) {
  std::string out(tag);
  const uint32_t n = uint32_t(payload.size());
  out.push_back(char(n >> 24));
  out.push_back(char(n >> 16));
  out.push_back(char(n >> 8));
  out.push_back(char(n));
  out.append(payload);
  return out;
}

// UTF-8 → UTF-16 big-endian bytes.
inline std::string u16(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t len = 1;
    if (c >= 0xF0)
      cp = c & 0x07, len = 4;
    else if (c >= 0xE0)
      cp = c & 0x0F, len = 3;
    else if (c >= 0xC0)
      cp = c & 0x1F, len = 2;
    // Each continuation byte adds six bits. The bytes are read unchecked, so the input must be
    // valid UTF-8.
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    auto unit = [&](uint32_t u) {
      out.push_back(char(u >> 8));
      out.push_back(char(u & 0xFF));
    };
    if (cp >= 0x10000) {
      // Characters beyond U+FFFF need a surrogate pair: U+1F3A7 less 0x10000 is 0xF3A7, whose
      // upper bits 0x3C give D83C and lower ten bits 0x3A7 give DFA7.
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

inline std::string u32(uint32_t n) {
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
}

// The length written is that of the UTF-16 bytes, so "ab" is recorded as 4.
inline std::string textRec(std::string_view tag, std::string_view utf8) {
  return rec(tag, u16(utf8));
}

inline void writeBytes(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  // The stream is a temporary, closed at the end of the statement, so the file can be read back as
  // soon as this returns.
  std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// A fresh library root for one test; ROOT() points at it and Serato's preferences are replaced
// by an empty override until the test sets some.
class TempLibrary {
 public:
  TempLibrary() {
    // mkdtemp replaces the six X in place, so it needs a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "serato-lib-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    root_ = dir_ / "_Serato_";
    std::filesystem::create_directories(root_ / "Subcrates");
    std::filesystem::create_directories(root_ / "SmartCrates");
    ROOT() = root_.string() + "/";
    prefOverride().emplace();
  }
  ~TempLibrary() {
    prefOverride().reset();
    // With an error code, remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& root() const { return root_; }
  void file(const std::string& rel, std::string_view bytes) const {
    writeBytes(root_ / rel, bytes);
  }
  void crate(const std::string& id, std::string_view bytes) const {
    file("Subcrates/" + id + ".crate", bytes);
  }
  void smart(const std::string& name, std::string_view bytes) const {
    file("SmartCrates/" + name + ".scrate", bytes);
  }
  // Sets the modification time of a file under the root, to the nanosecond.
  void touch(const std::string& rel, int64_t sec, long nsec = 0) const {
    // utimensat takes the access time first and the modification time second; both get the same
    // value.
    struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    ::utimensat(AT_FDCWD, (root_ / rel).c_str(), ts, 0);
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path root_;
};

}  // namespace marovek::Library::test

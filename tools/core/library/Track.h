#pragma once
// One track row of a list shown on the phone.
#include <string>
#include <string_view>

namespace marovek::Library {

struct Track {
  int n = 0;                      // 1-based number in source order; stays with the row
  std::string path;               // absolute path: "/" + stored path
  std::string t;                  // title, or the file title when none is stored
  std::string a;                  // artist
  std::string b;                  // BPM text
  std::string k;                  // key text
  std::string c;                  // comment
  bool p = false;                 // played

  bool operator==(const Track&) const = default;
};

struct DBTrack;

// The title made from a file path: the last "/" piece without its final extension.
std::string fileTitle(std::string_view path);

// The row of a track: number n, the given stored path (without the leading "/"), the stored
// title or else the file title, and the other texts of d.
Track trackRow(int n, std::string_view path, const DBTrack& d);

}  // namespace marovek::Library

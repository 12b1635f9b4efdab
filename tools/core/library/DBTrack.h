#pragma once
// One track of Serato's track database ("database V2").
#include <cstdint>
#include <optional>
#include <string>

namespace marovek::Library {

struct DBTrack {
  std::string path;              // "pfil": stored path, without the leading "/"
  std::optional<std::string> t;  // "tsng": title
  std::optional<std::string> a;  // "tart": artist
  std::optional<std::string> b;  // "tbpm": BPM as text
  std::optional<std::string> k;  // "tkey": key as text
  std::optional<std::string> c;  // "tcom": comment
  bool p = false;                // "bply": played
  bool miss = false;             // "bmis": file missing
  std::optional<std::string> g;  // "tgen": genre
  std::optional<std::string> y;  // "ttyr": year as text
  std::optional<uint32_t> add;   // "uadd": date added, seconds since 1970 UTC

  bool operator==(const DBTrack&) const = default;
};

}  // namespace marovek::Library

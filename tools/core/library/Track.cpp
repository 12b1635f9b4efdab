#include "tools/core/library/Track.h"

#include "tools/core/library/DBTrack.h"

namespace marovek::Library {

std::string fileTitle(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The extension is the last full stop with at least one character after it, none a full stop.
  const size_t dot = last.rfind('.');
  if (dot != std::string_view::npos && dot + 1 < last.size()) last = last.substr(0, dot);
  return std::string(last);
}

Track trackRow(int n, std::string_view path, const DBTrack& d) {
  Track r;
  r.n = n;
  r.path.reserve(path.size() + 1);
  r.path.push_back('/');
  r.path += path;
  r.t = d.t && !d.t->empty() ? *d.t : fileTitle(path);
  r.a = d.a.value_or(std::string());
  r.b = d.b.value_or(std::string());
  r.k = d.k.value_or(std::string());
  r.c = d.c.value_or(std::string());
  r.p = d.p;
  return r;
}

}  // namespace marovek::Library

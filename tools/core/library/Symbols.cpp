/*
 * Turns the characters of a name into small numbers, so that names can be compared by id: a single
 * byte goes through a fixed table, a longer character through the map that add fills and find
 * reads.
 */
#include "tools/core/library/Symbols.h"

#include <array>
#include <numeric>

namespace marovek::Library {

namespace {

// Each byte's look-alike class: the smallest byte joined to it through TAIL's pairs.
const std::array<uint8_t, 256>& classes() {
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> up;
    std::iota(up.begin(), up.end(), 0);
    auto root = [&](uint8_t b) {
      while (up[b] != b) b = up[b];
      return b;
    };
    for (std::string_view pair : TAIL) {
      const uint8_t a = root(uint8_t(pair[0])), b = root(uint8_t(pair[1]));
      // The larger root hangs under the smaller, so a class is named by its smallest byte: after
      // pairs 5-9 and 9-12, byte 12 leads to 5.
      up[std::max(a, b)] = std::min(a, b);
    }
    std::array<uint8_t, 256> out;
    for (int b = 0; b < 256; ++b) out[size_t(b)] = root(uint8_t(b));
    return out;
  }();
  return table;
}

template <class Wide>
std::vector<uint32_t> ids(const Chars& c, Wide wide) {
  const auto& cls = classes();
  std::vector<uint32_t> out(c.size());
  for (size_t i = 0; i < out.size(); ++i) {
    const std::string_view ch = c[i];
    out[i] = ch.size() == 1 ? cls[uint8_t(ch[0])] : wide(ch);
  }
  return out;
}

}  // namespace

std::vector<uint32_t> Symbols::add(const Chars& c) {
  return ids(c, [&](std::string_view ch) {
    // The size is read before the insertion, so new ids run 256, 257 and on.
    return wide_.try_emplace(std::string(ch), uint32_t(256 + wide_.size())).first->second;
  });
}

std::vector<uint32_t> Symbols::find(const Chars& c) const {
  return ids(c, [&](std::string_view ch) {
    const auto it = wide_.find(std::string(ch));
    return it == wide_.end() ? UNSEEN : it->second;
  });
}

}  // namespace marovek::Library

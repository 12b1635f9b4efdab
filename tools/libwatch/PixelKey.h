#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

namespace marovek {

// A 64-bit key of the pixels (and the numbers that shape a reading of them) that a reading
// depends on: equal inputs give equal keys; different ones differ but by a 2^-64 chance.
//
//   uint64_t k = PixelKey().add(crop.w).add(crop.h).add(crop.px.data(), crop.px.size()).value();
class PixelKey {
 public:
  PixelKey& add(const void* bytes, size_t n) {
    mix(std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(bytes), n)));
    return *this;
  }
  PixelKey& add(int64_t v) {
    mix(static_cast<uint64_t>(v));
    return *this;
  }
  PixelKey& add(int v) { return add(static_cast<int64_t>(v)); }
  PixelKey& add(double v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    mix(bits);
    return *this;
  }
  uint64_t value() const { return h_; }

 private:
  // Order matters: (a, b) and (b, a) give different keys.
  void mix(uint64_t v) {
    h_ ^= v + 0x9E3779B97F4A7C15ull + (h_ << 12) + (h_ >> 4);
    h_ *= 0xBF58476D1CE4E5B9ull;
    h_ ^= h_ >> 31;
  }
  uint64_t h_ = 0x243F6A8885A308D3ull;
};

}  // namespace marovek

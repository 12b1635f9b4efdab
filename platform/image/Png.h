#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marovek {

// An image of 32-bit BGRA pixels (bytes blue, green, red, alpha), rows packed.
struct Bitmap {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;  // width × height × 4
};

// PNG files of frames and crops. Decoding never trusts the file: a damaged, truncated or
// oversized image is refused whole.
class Png {
 public:
  // Pixels larger than this are refused by default (a 16k × 16k image would need 1 GiB).
  static constexpr size_t MAX_PIXELS = size_t{1} << 25;
  static constexpr size_t MAX_FILE = size_t{64} << 20;

  // A BGRA image (alpha kept) or an 8-bit grey image as PNG bytes; rows `stride` bytes apart.
  static std::optional<std::string> encodeBgra(const uint8_t* pixels, int width, int height,
                                               size_t stride);
  static std::optional<std::string> encodeGray(const uint8_t* pixels, int width, int height,
                                               size_t stride);
  // Any PNG as straight-alpha BGRA; nothing for bytes that are not a whole, valid PNG or for an
  // image of more than maxPixels.
  static std::optional<Bitmap> decode(std::string_view bytes, size_t maxPixels = MAX_PIXELS);
  // decode() of a file; files larger than maxBytes are not read.
  static std::optional<Bitmap> readFile(const std::string& path, size_t maxPixels = MAX_PIXELS,
                                        size_t maxBytes = MAX_FILE);
  // Writes bytes to a file (replacing it); false on failure.
  static bool writeFile(const std::string& path, std::string_view bytes);
};

}  // namespace marovek

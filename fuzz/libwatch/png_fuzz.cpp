// Replay images: any bytes given to the PNG loader either decode to a whole bitmap of the size
// they claim or are refused.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/image/Png.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto img = marovek::Png::decode(bytes, size_t{1} << 21);
  if (!img) return 0;
  if (img->width <= 0 || img->height <= 0 ||
      img->pixels.size() != static_cast<size_t>(img->width) * img->height * 4)
    std::abort();
  // What was read encodes and reads back the same.
  auto again = marovek::Png::encodeBgra(img->pixels.data(), img->width, img->height,
                                        static_cast<size_t>(img->width) * 4);
  if (!again) std::abort();
  auto back = marovek::Png::decode(*again);
  if (!back || back->pixels != img->pixels) std::abort();
  return 0;
}

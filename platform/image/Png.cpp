/*
 * Turns raw pixel rows into PNG bytes and back in memory through libpng's simplified API, and
 * moves such bytes to and from files. The two encoders share one helper and differ only in the
 * pixel format they pass; a file is read whole and then decoded like bytes from memory.
 */
#include "platform/image/Png.h"

#include <png.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>

namespace marovek {

namespace {

std::optional<std::string> encode(const uint8_t* pixels, int width, int height, size_t stride,
                                  uint32_t format) {
  // libpng takes the row stride as a signed 32-bit number in which a negative value means
  // bottom-up rows, so a stride that would not survive the cast is refused.
  if (!pixels || width <= 0 || height <= 0 ||
      stride > static_cast<size_t>(std::numeric_limits<png_int_32>::max()))
    return std::nullopt;
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(width);
  img.height = static_cast<png_uint_32>(height);
  img.format = format;
  png_alloc_size_t size = 0;
  // libpng counts a row in components, which for 8-bit formats are bytes.
  auto rowStride = static_cast<png_int_32>(stride);
  // With a null buffer libpng only works out the size; the second call takes `size` as the
  // buffer's capacity and sets it to the bytes written.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, pixels, rowStride, nullptr))
    return std::nullopt;
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, pixels, rowStride, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

}  // namespace

std::optional<std::string> Png::encodeBgra(const uint8_t* pixels, int width, int height,
                                           size_t stride) {
  return encode(pixels, width, height, stride, PNG_FORMAT_BGRA);
}

std::optional<std::string> Png::encodeGray(const uint8_t* pixels, int width, int height,
                                           size_t stride) {
  return encode(pixels, width, height, stride, PNG_FORMAT_GRAY);
}

std::optional<Bitmap> Png::decode(std::string_view bytes, size_t maxPixels) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return std::nullopt;
  // Only the header has been read so far, so an oversized image is refused before its pixels are
  // allocated. The product is 64-bit: 65536 × 65536 would wrap to 0 in 32 bits.
  if (img.width == 0 || img.height == 0 ||
      static_cast<uint64_t>(img.width) * img.height > maxPixels) {
    png_image_free(&img);
    return std::nullopt;
  }
  img.format = PNG_FORMAT_BGRA;
  Bitmap out;
  out.width = static_cast<int>(img.width);
  out.height = static_cast<int>(img.height);
  out.pixels.resize(static_cast<size_t>(img.width) * img.height * 4);
  // A stride of 0 means packed rows, here width × 4 bytes.
  if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  return out;
}

std::optional<Bitmap> Png::readFile(const std::string& path, size_t maxPixels, size_t maxBytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  auto size = in.tellg();
  // tellg gives -1 on failure, which must be ruled out before the cast to an unsigned size.
  if (size < 0 || static_cast<uint64_t>(size) > maxBytes) return std::nullopt;
  in.seekg(0);
  std::string bytes(static_cast<size_t>(size), '\0');
  if (!in.read(bytes.data(), size)) return std::nullopt;
  return decode(bytes, maxPixels);
}

bool Png::writeFile(const std::string& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose flushes what is still buffered, so a full disk may show only here; it comes first so
  // that the file is closed after a short write too.
  return std::fclose(f) == 0 && ok;
}

}  // namespace marovek

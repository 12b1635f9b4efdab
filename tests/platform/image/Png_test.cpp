/*
 * Encodes small images to PNG, decodes them again and compares the pixels, then checks that
 * damaged input, images over the pixel limit and bad arguments give an empty result.
 */
#include "platform/image/Png.h"

#include <gtest/gtest.h>

namespace marovek {
namespace {

std::vector<uint8_t> pattern(int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  // The values repeat every 251 bytes, which doesn't fit the 52-byte rows of the 13-pixel image,
  // so swapped rows or channels would show up.
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7 % 251);
  for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  return px;
}

TEST(Png, BgraAndGreyRoundTrip) {
  auto px = pattern(13, 7);
  // Rows with padding: only the first 13 pixels of each 16 count.
  std::vector<uint8_t> padded(16 * 4 * 7, 0xEE);
  // Copies 52 bytes into each 64-byte row; the 0xEE left over would appear in the result if the
  // stride were ignored.
  for (int y = 0; y < 7; ++y) std::copy_n(&px[y * 13 * 4], 13 * 4, &padded[y * 16 * 4]);
  auto png = Png::encodeBgra(padded.data(), 13, 7, 16 * 4);
  ASSERT_TRUE(png);
  auto back = Png::decode(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 13);
  EXPECT_EQ(back->height, 7);
  EXPECT_EQ(back->pixels, px);

  std::vector<uint8_t> grey{0, 50, 100, 150, 200, 250};
  auto g = Png::decode(*Png::encodeGray(grey.data(), 3, 2, 3));
  ASSERT_TRUE(g);
  // Pixel 4 is x = 1, y = 1 in a row of 3, the grey value 200.
  EXPECT_EQ(g->pixels[4 * 4 + 0], 200);  // B = G = R
  EXPECT_EQ(g->pixels[4 * 4 + 2], 200);
  EXPECT_EQ(g->pixels[4 * 4 + 3], 255);
}

TEST(Png, DamagedOrOversizedImagesAreRefused) {
  auto px = pattern(40, 30);
  auto png = *Png::encodeBgra(px.data(), 40, 30, 40 * 4);
  EXPECT_FALSE(Png::decode(""));
  EXPECT_FALSE(Png::decode("not a png at all"));
  EXPECT_FALSE(Png::decode(std::string_view(png).substr(0, png.size() / 2)));
  std::string flipped = png;
  flipped[flipped.size() / 2] ^= 0x55;
  EXPECT_FALSE(Png::decode(flipped));
  // The limit counts pixels and is inclusive: 1199 refuses this 1200-pixel image, 1200 accepts it.
  EXPECT_FALSE(Png::decode(png, 40 * 30 - 1));
  EXPECT_TRUE(Png::decode(png, 40 * 30));
  EXPECT_FALSE(Png::encodeBgra(nullptr, 1, 1, 4));
  EXPECT_FALSE(Png::encodeBgra(px.data(), 0, 1, 4));
  EXPECT_FALSE(Png::readFile("/nonexistent.png"));
}

}  // namespace
}  // namespace marovek

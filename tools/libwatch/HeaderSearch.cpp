/*
 * Finds the header while avoiding repeated text recognition. It first compares the remembered
 * band's pixels, then a whole screenshot against the last one that showed no header, and only then
 * recognises. A success replaces the remembered band; a failure leaves it, so the old answer holds
 * again once those pixels return.
 */
#include "tools/libwatch/HeaderSearch.h"

#include <algorithm>
#include <cmath>

#include "tools/libwatch/Header.h"
#include "tools/libwatch/PixelKey.h"

namespace marovek {

namespace {

// The key of rows y0…y1−1 of a packed BGRA image.
uint64_t rowsKey(const ScreenCapture::Image& img, int y0, int y1) {
  const size_t row = static_cast<size_t>(img.width) * 4;
  return PixelKey()
      .add(img.width)
      .add(y1 - y0)
      .add(img.pixels.data() + row * static_cast<size_t>(y0), row * static_cast<size_t>(y1 - y0))
      .value();
}

}  // namespace

std::optional<HeaderSearch::Found> HeaderSearch::find(double width, double height,
                                                      const Grab& grab) {
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  // Only the band is grabbed here; a failed grab or any mismatch falls through to the whole
  // window.
  if (memo_ && memo_->width == w && memo_->height == h && grab(memo_->band, band_) &&
      band_.height == memo_->band.height && rowsKey(band_, 0, band_.height) == memo_->key)
    return memo_->found;
  ScreenCapture::Image shot;
  if (!grab({0, 0, w, h}, shot) || shot.width <= 0 || shot.height <= 0) return std::nullopt;
  const auto shotKey = std::make_tuple(w, h, rowsKey(shot, 0, shot.height));
  if (noHeader_ == shotKey) return std::nullopt;
  ++recognitions_;
  auto header = Header::find(recognise_(shot));
  if (!header) {
    noHeader_ = shotKey;
    return std::nullopt;
  }
  noHeader_.reset();
  // The band with two rows to spare each way.
  const int sh = shot.height;
  // Heights from the bottom become rows from the top: with 800 rows, a band from 0.875 down to
  // 0.75 becomes rows 98 up to 202, the last excluded.
  const int y0 =
      std::clamp(static_cast<int>(std::floor(sh * (1 - header->bandTop))) - 2, 0, sh - 1);
  const int y1 =
      std::clamp(static_cast<int>(std::ceil(sh * (1 - header->bandBottom))) + 2, y0 + 1, sh);
  Memo m;
  m.width = w;
  m.height = h;
  // The band is measured in screenshot pixels but goes back to grab as window points, so the two
  // must coincide.
  m.band = {0, y0, shot.width, y1 - y0};
  m.key = rowsKey(shot, y0, y1);
  m.found = {header->listTop(height), header->numberCol, header->titleEnd};
  memo_ = m;
  return m.found;
}

}  // namespace marovek

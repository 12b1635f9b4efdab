#pragma once

#include <functional>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/ocr/TextRecognizer.h"
#include "platform/screen/ScreenCapture.h"

namespace marovek {

// The search for the list's column header in Serato's window, run only on pixels it has not
// read: once a header is found, its rows (the header band) are kept by key, and while the window
// keeps its size and those rows their pixels, the same header is the answer; a screenshot
// without a header is not searched again either. Text recognition of a whole window is by far
// the costliest thing the watcher does.
//
//   HeaderSearch search([&](const auto& shot) { return ocr->recognize(...); });
//   auto found = search.find(width, height, [&](auto area, auto& img) { return grab(area, img); });
class HeaderSearch {
 public:
  struct Found {
    double top = 0;  // the list top in points below the window's top edge
    std::pair<double, double> numberCol;
    double titleEnd = 0;
  };
  // Captures an area of the window (window points) into the image; false when it cannot.
  using Grab = std::function<bool(ScreenCapture::Rect, ScreenCapture::Image&)>;
  // The text lines of a BGRA screenshot of the window.
  using Recognise = std::function<std::vector<TextRecognizer::Line>(const ScreenCapture::Image&)>;

  explicit HeaderSearch(Recognise recognise) : recognise_(std::move(recognise)) {}

  // The header of a window `width` × `height` points large; nothing when the screenshot fails or
  // shows no header.
  std::optional<Found> find(double width, double height, const Grab& grab);

  // How many screenshots were recognised (diagnosis).
  int recognitions() const { return recognitions_; }

 private:
  struct Memo {
    int width = 0, height = 0;
    ScreenCapture::Rect band;
    uint64_t key = 0;
    Found found;
  };
  Recognise recognise_;
  std::optional<Memo> memo_;
  std::optional<std::tuple<int, int, uint64_t>> noHeader_;
  ScreenCapture::Image band_;
  int recognitions_ = 0;
};

}  // namespace marovek

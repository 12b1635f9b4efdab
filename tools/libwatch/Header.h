#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "platform/ocr/TextRecognizer.h"

namespace marovek {

// Where the library list's column header is in a screenshot of Serato's window, from the
// recognised text: the song header's box and the column hints derived from it. Boxes are
// normalised to the screenshot, origin bottom-left.
struct Header {
  TextRecognizer::Box song;
  std::pair<double, double> numberCol;  // left and right edge of the number column
  double titleEnd = 0;                  // right end of the title column
  // The rows the result was read from, normalised like the boxes (top > bottom): the header
  // line, and with no "SONG" label the rows below the anchor where title starts were sought.
  double bandTop = 0, bandBottom = 0;

  // The list top in points below the window's top edge for a window `height` points tall.
  double listTop(double height) const { return height * (1 - song.y) + 3; }

  static std::optional<Header> find(const std::vector<TextRecognizer::Line>& lines);
  // The box of the first counting occurrence of a label (exact, case-sensitive; "SONG" must
  // not be followed by a letter).
  static std::optional<TextRecognizer::Box> box(const std::vector<TextRecognizer::Line>& lines,
                                                const std::string& label);
};

}  // namespace marovek

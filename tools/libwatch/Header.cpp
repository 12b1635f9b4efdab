/*
 * Locates the list's header among recognised text lines and derives the column edges from it. The
 * "SONG" label is the direct route; without it, another column label gives the height and the text
 * below gives the left edge. A "#" label on the same line then sharpens the number column.
 */
#include "tools/libwatch/Header.h"

#include <algorithm>
#include <cmath>

namespace marovek {

namespace {

using Box = TextRecognizer::Box;

bool isLetterAt(const std::string& s, size_t i) {
  if (i >= s.size()) return false;
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return std::isalpha(c) != 0;
  return true;  // any non-ASCII character after the label is taken for a letter (Cyrillic)
}

// The union of the word boxes that cover bytes [a, b) of the line's text.
std::optional<Box> rangeBox(const TextRecognizer::Line& line, size_t a, size_t b) {
  size_t pos = 0;
  std::optional<Box> out;
  for (const auto& w : line.words) {
    size_t start = pos, end = pos + w.text.size();
    // Words are taken to be separated by one byte: in "SONG ARTIST" they cover bytes 0–3 and 5–10.
    pos = end + 1;
    if (end <= a || start >= b) continue;
    if (!out) {
      out = w.box;
      continue;
    }
    double x0 = std::min(out->x, w.box.x), y0 = std::min(out->y, w.box.y);
    double x1 = std::max(out->x + out->width, w.box.x + w.box.width);
    double y1 = std::max(out->y + out->height, w.box.y + w.box.height);
    *out = {x0, y0, x1 - x0, y1 - y0};
  }
  return out;
}

}  // namespace

std::optional<Box> Header::box(const std::vector<TextRecognizer::Line>& lines,
                               const std::string& label) {
  for (const auto& line : lines) {
    size_t at = line.text.find(label);
    if (at == std::string::npos) continue;
    // This passes over a line where the label only begins a longer word, such as "SONGS".
    if (label == "SONG" && isLetterAt(line.text, at + label.size())) continue;
    if (auto b = rangeBox(line, at, at + label.size())) return b;
  }
  return std::nullopt;
}

std::optional<Header> Header::find(const std::vector<TextRecognizer::Line>& lines) {
  Header h;
  if (auto s = box(lines, "SONG")) {
    h.song = *s;
    h.bandTop = s->y + s->height;
    h.bandBottom = s->y;
  } else {
    std::optional<Box> anchor;
    // The order is a preference: a later label is tried only when no line holds the earlier ones.
    for (const char* label : {"ARTIST", "BPM", "KEY", "SORT:", "PLAYS", "ALBUM", "GENRE"}) {
      if ((anchor = box(lines, label))) break;
    }
    if (!anchor) return std::nullopt;
    std::optional<double> left;
    for (const auto& line : lines) {
      const Box& b = line.box;
      const double top = b.y + b.height;
      // With the origin at the bottom, this takes lines whose top edge is less than 0.12 below the
      // anchor. They must start left of it, but beyond the leftmost 0.12 of the window; the
      // leftmost one stands in for the title's edge.
      if (anchor->y > top && top > anchor->y - 0.12 && b.x > 0.12 && anchor->x > b.x)
        left = left ? std::min(*left, b.x) : b.x;
    }
    if (!left) return std::nullopt;
    h.song = {*left, anchor->y, anchor->width, anchor->height};
    h.bandTop = anchor->y + anchor->height;
    // The lowest line considered still extends below its top edge, so the band goes one label
    // height further down.
    h.bandBottom = std::max(anchor->y - 0.12 - anchor->height, 0.0);
  }
  double colLeft = h.song.x - 0.06;
  // The "#" counts only on the header's own line and left of the title.
  if (auto hash = box(lines, "#");
      hash && std::fabs(hash->midY() - h.song.midY()) < 0.02 && h.song.x > hash->x) {
    colLeft = hash->x - 0.02;
    h.bandTop = std::max(h.bandTop, hash->y + hash->height);
    h.bandBottom = std::min(h.bandBottom, hash->y);
  }
  // A title at 0.30 gives 0.24 to 0.297; a "#" at 0.28 moves the left edge to 0.26.
  h.numberCol = {std::max(colLeft, 0.0), h.song.x - 0.003};
  h.titleEnd = std::min(h.song.x + 0.4, 0.99);
  return h;
}

}  // namespace marovek

#include "tools/libwatch/Reading.h"

#include <algorithm>
#include <cmath>

#include "platform/ocr/TextRecognizer.h"
#include "tools/libwatch/PixelKey.h"

namespace marovek {

JS RowRecord::js() const { return JS(JS::Array{JS(text), JS(x), JS(y), JS(cls)}); }

JS rowsJS(const std::vector<RowRecord>& rows) {
  JS::Array a;
  a.reserve(rows.size());
  for (const auto& r : rows) a.push_back(r.js());
  return JS(std::move(a));
}

Reading::Reading() = default;
Reading::~Reading() = default;

TextRecognizer* Reading::ocr() {
  if (!tried_) {
    tried_ = true;
    ocr_ = TextRecognizer::open("rus+eng");
  }
  return ocr_.get();
}

std::string Reading::vision(const Crop& crop) {
  if (crop.w <= 0 || crop.h <= 0 || crop.px.size() < static_cast<size_t>(crop.w) * crop.h)
    return "";
  const uint64_t key =
      PixelKey().add(crop.w).add(crop.h).add(crop.px.data(), crop.px.size()).value();
  if (const std::string* known = crops_.find(key)) return *known;
  TextRecognizer* r = ocr();
  if (!r) return "";
  ++readings_;
  // The crop doubled, on a margin of its own background, as the recogniser sees it best.
  const int bg = crop.bg();
  const int W = 2 * crop.w + 16, H = 2 * crop.h + 16;
  std::vector<uint8_t> img(static_cast<size_t>(W) * H, static_cast<uint8_t>(bg));
  for (int i = 0; i < 2 * crop.h; ++i)
    for (int j = 0; j < 2 * crop.w; ++j)
      img[static_cast<size_t>(8 + i) * W + 8 + j] =
          crop.px[static_cast<size_t>(i / 2) * crop.w + j / 2];
  // Twice more for the engine, whose models want larger glyphs than a list row has; a lone
  // number that the layout search misses is read as one line.
  auto lines = r->recognize(img.data(), W, H, static_cast<size_t>(W), 2);
  if (lines.empty())
    lines = r->recognize(img.data(), W, H, static_cast<size_t>(W), 2,
                         TextRecognizer::Layout::Line);
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& a, const auto& b) { return a.box.x < b.box.x; });
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += " · ";
    out += l.text;
  }
  crops_.put(key, out);
  return out;
}

std::vector<RowRecord> Reading::rowsData(const std::string& area, const Frame& f,
                                         std::pair<double, double> numberCol, double titleEnd) {
  std::vector<RowRecord> out;
  if (!f.readable()) return out;
  const int w = f.w, h = f.h;
  double a = 0, b = 0.2;
  if (area == "s") {
    a = numberCol.first;
    b = titleEnd;
  } else if (area != "c") {
    a = numberCol.first;
    b = numberCol.second;
  }
  if (!std::isfinite(a) || !std::isfinite(b)) return out;
  const double left = a * w, right = b * w;
  const int x0 = std::clamp(static_cast<int>(left), 0, w);
  const int x1 = std::clamp(static_cast<int>(right), 0, w);
  if (x1 <= x0) return out;
  // The reading depends on the area's pixels (colours too: the icon class), the frame's size
  // and the column bounds.
  PixelKey key;
  key.add(area == "c" ? 'c' : area == "s" ? 's' : 'n').add(w).add(h).add(left).add(right);
  for (int y = 0; y < h; ++y) key.add(f.at(x0, y), static_cast<size_t>(x1 - x0) * 4);
  if (const auto* known = areas_.find(key.value())) return *known;
  if (!ocr()) return out;
  ++readings_;
  out = recogniseRows(area, f, left, right, x0, x1);
  areas_.put(key.value(), out);
  return out;
}

std::vector<RowRecord> Reading::recogniseRows(const std::string& area, const Frame& f, double left,
                                              double right, int x0, int x1) {
  std::vector<RowRecord> out;
  const int w = f.w, h = f.h;
  TextRecognizer* r = ocr();
  const int rw = x1 - x0;
  std::vector<uint8_t> gray(static_cast<size_t>(rw) * h);
  for (int y = 0; y < h; ++y) {
    const uint8_t* p = f.at(x0, y);
    for (int x = 0; x < rw; ++x, p += 4) gray[static_cast<size_t>(y) * rw + x] = static_cast<uint8_t>(luma(p));
  }
  if (area == "c") {
    // The crate icons left of the names would be read as letters: each row's icon strip takes
    // the grey of the row just right of it.
    const int strip = std::min(static_cast<int>(0.015 * w) + 1, rw);
    for (int y = 0; y < h; ++y) {
      uint8_t* row = &gray[static_cast<size_t>(y) * rw];
      std::fill(row, row + strip, row[std::min(strip, rw - 1)]);
    }
  }
  // Screen text is small: the recogniser reads it at twice the size.
  for (const auto& line : r->recognize(gray.data(), rw, h, static_cast<size_t>(rw), 2)) {
    RowRecord row;
    row.text = line.text;
    row.y = static_cast<int>((1 - line.box.midY()) * h);
    row.x = static_cast<int>((right - left) * line.box.x + left);
    if (area == "c") {
      row.cls = iconClass(f, static_cast<int>(w * 0.07), std::max(row.y - 8, 0),
                          std::min(row.y + 8, h - 1), 20);
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::optional<std::string> Reading::number(const std::string& text) {
  // "^\s*\d{1,4}\s*$"; surrounding blanks and tabs are then trimmed (not line breaks).
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t i = 0, n = text.size();
  while (i < n && space(text[i])) ++i;
  size_t d0 = i;
  while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
  size_t digits = i - d0;
  while (i < n && space(text[i])) ++i;
  if (i != n || digits < 1 || digits > 4) return std::nullopt;
  size_t a = 0, b = n;
  while (a < b && (text[a] == ' ' || text[a] == '\t')) ++a;
  while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
  return text.substr(a, b - a);
}

}  // namespace marovek

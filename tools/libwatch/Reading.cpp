#include "tools/libwatch/Reading.h"

#include <algorithm>
#include <cmath>

#include "platform/ocr/TextRecognizer.h"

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
  TextRecognizer* r = ocr();
  if (!r) return "";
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
  TextRecognizer* r = ocr();
  if (!r) return out;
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

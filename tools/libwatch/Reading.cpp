#include "tools/libwatch/Reading.h"

#include <algorithm>
#include <cmath>

#include "platform/ocr/TextRecognizer.h"
#include "tools/libwatch/ColumnLines.h"
#include "tools/libwatch/Digits.h"
#include "tools/libwatch/PixelKey.h"

namespace marovek {

namespace {

// A number cut tight with two pixels of its ground: the same number gives the same pixels
// wherever its row stands.
Crop tightCell(const uint8_t* gray, int w, int h, const ColumnLines::Line& line) {
  const int cx0 = std::max(line.x0 - 2, 0), cx1 = std::min(line.x1 + 2, w - 1);
  const int cy0 = std::max(line.y0 - 2, 0), cy1 = std::min(line.y1 + 2, h - 1);
  Crop cell{cx1 - cx0 + 1, cy1 - cy0 + 1, {}};
  cell.px.reserve(static_cast<size_t>(cell.w) * cell.h);
  for (int y = cy0; y <= cy1; ++y) {
    const uint8_t* p = gray + static_cast<size_t>(y) * w + cx0;
    cell.px.insert(cell.px.end(), p, p + cell.w);
  }
  return cell;
}

uint64_t numberKey(const Crop& cell) {
  return PixelKey().add('#').add(cell.w).add(cell.h).add(cell.px.data(), cell.px.size()).value();
}

}  // namespace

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

TextRecognizer* Reading::digitOcr() {
  if (!triedDigits_) {
    triedDigits_ = true;
    digitOcr_ = TextRecognizer::open("eng", "0123456789");
  }
  return digitOcr_.get();
}

std::string Reading::digits(const Crop& crop) {
  if (crop.w <= 0 || crop.h <= 0 || crop.px.size() < static_cast<size_t>(crop.w) * crop.h)
    return "";
  auto lines =
      ColumnLines::find(crop.px.data(), crop.w, crop.h, static_cast<size_t>(crop.w), crop.h);
  if (!lines || lines->size() != 1) return "";
  Crop cell = tightCell(crop.px.data(), crop.w, crop.h, lines->front());
  const uint64_t key = numberKey(cell);
  if (const std::string* known = crops_.find(key)) return *known;
  readNumbers({cell}, {key});
  const std::string* read = crops_.find(key);
  return read ? *read : "";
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
    lines = r->recognize(img.data(), W, H, static_cast<size_t>(W), 2, TextRecognizer::Layout::Line);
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
  if (const auto* known = areas_.find(key.value());
      known && (!known->shapes || (templates && templates->generation() == *known->shapes)))
    return known->rows;
  if (area != "c" && area != "s") {
    std::optional<uint64_t> shapes;
    if (auto cells = numberRows(f, x0, x1, shapes)) {
      areas_.put(key.value(), {*cells, shapes});
      return *cells;
    }
  }
  if (!ocr()) return out;
  ++readings_;
  out = recogniseRows(area, f, left, right, x0, x1);
  areas_.put(key.value(), {out, std::nullopt});
  return out;
}

std::optional<std::vector<RowRecord>> Reading::numberRows(const Frame& f, int x0, int x1,
                                                          std::optional<uint64_t>& shapes) {
  const int rw = x1 - x0, h = f.h;
  std::vector<uint8_t> gray(static_cast<size_t>(rw) * h);
  for (int y = 0; y < h; ++y) {
    const uint8_t* p = f.at(x0, y);
    for (int x = 0; x < rw; ++x, p += 4)
      gray[static_cast<size_t>(y) * rw + x] = static_cast<uint8_t>(luma(p));
  }
  // A list row is about 20 pixels; text taller than two rows is no cell of a list.
  auto lines = ColumnLines::find(gray.data(), rw, h, static_cast<size_t>(rw), 40);
  if (!lines) return std::nullopt;
  // A scrolled column reads only the rows it had not shown: a number's tight cell is the same
  // wherever its row stands.
  std::vector<Crop> cells, unknown;
  std::vector<uint64_t> keys, unknownKeys;
  // After a long scroll most numbers are new, but their digits are not: the templates read
  // those cells, and only the rest waits for the recogniser.
  std::vector<std::optional<std::string>> byShape(lines->size());
  // Taken before the reads: a forget meanwhile leaves the reading marked with the older one.
  const std::optional<uint64_t> generation =
      templates ? std::optional(templates->generation()) : std::nullopt;
  for (size_t i = 0; i < lines->size(); ++i) {
    Crop cell = tightCell(gray.data(), rw, h, (*lines)[i]);
    const uint64_t key = numberKey(cell);
    if (!crops_.find(key)) {
      if (templates) byShape[i] = templates->read(cell);
      if (byShape[i]) shapes = generation;
      if (!byShape[i]) {
        unknown.push_back(cell);
        unknownKeys.push_back(key);
      }
    }
    cells.push_back(std::move(cell));
    keys.push_back(key);
  }
  if (!unknown.empty()) readNumbers(unknown, unknownKeys);
  std::vector<RowRecord> out;
  for (size_t i = 0; i < cells.size(); ++i) {
    const std::string* text = byShape[i] ? &*byShape[i] : crops_.find(keys[i]);
    if (!text || text->empty()) continue;
    const auto& line = (*lines)[i];
    out.push_back({*text, x0 + line.x0, (line.y0 + line.y1) / 2, -1});
  }
  return out;
}

void Reading::readNumbers(const std::vector<Crop>& cells, const std::vector<uint64_t>& keys) {
  TextRecognizer* r = digitOcr();
  if (!r) return;
  ++readings_;
  // The cells one under another, three times their size (smoothly: the engine's models want
  // larger glyphs than a list row has, and blocky ones read worse), dark on white, a gap
  // between them, so one recognition reads a whole column.
  constexpr int S = 3, GAP = 12;
  int W = 0, H = GAP;
  std::vector<int> tops;
  for (const auto& c : cells) {
    W = std::max(W, c.w * S + 2 * GAP);
    tops.push_back(H);
    H += c.h * S + GAP;
  }
  std::vector<uint8_t> img(static_cast<size_t>(W) * H, 255);
  for (size_t i = 0; i < cells.size(); ++i) {
    const Crop& c = cells[i];
    const int bg = c.bg();
    const int ink = bg < 128 ? *std::max_element(c.px.begin(), c.px.end())
                             : *std::min_element(c.px.begin(), c.px.end());
    const float span = static_cast<float>(std::max(std::abs(ink - bg), 1));
    auto dark = [&](int x, int y) {
      x = std::clamp(x, 0, c.w - 1);
      y = std::clamp(y, 0, c.h - 1);
      const float t =
          std::clamp(std::abs(c.px[static_cast<size_t>(y) * c.w + x] - bg) / span, 0.0f, 1.0f);
      return 255.0f * (1 - t);
    };
    for (int Y = 0; Y < c.h * S; ++Y) {
      const float fy = (Y + 0.5f) / S - 0.5f;
      const int iy = static_cast<int>(std::floor(fy));
      const float ay = fy - iy;
      for (int X = 0; X < c.w * S; ++X) {
        const float fx = (X + 0.5f) / S - 0.5f;
        const int ix = static_cast<int>(std::floor(fx));
        const float ax = fx - ix;
        const float v = (1 - ay) * ((1 - ax) * dark(ix, iy) + ax * dark(ix + 1, iy)) +
                        ay * ((1 - ax) * dark(ix, iy + 1) + ax * dark(ix + 1, iy + 1));
        img[static_cast<size_t>(tops[i] + Y) * W + GAP + X] = static_cast<uint8_t>(v);
      }
    }
  }
  std::vector<std::string> texts(cells.size());
  for (const auto& line :
       r->recognize(img.data(), W, H, static_cast<size_t>(W), 1, TextRecognizer::Layout::Block)) {
    const double y = (1 - line.box.midY()) * H;
    for (size_t i = 0; i < cells.size(); ++i)
      if (y >= tops[i] && y < tops[i] + cells[i].h * S) texts[i] += line.text;
  }
  // A number only when it has as many digits as the cell has glyphs: a glyph the engine
  // dropped or doubled is no reading.
  for (size_t i = 0; i < cells.size(); ++i) {
    auto v = number(texts[i]);
    const bool whole = v && v->size() == Digits::split(cells[i]).size();
    crops_.put(keys[i], whole ? *v : "");
    if (whole && templates) templates->learn(cells[i], *v);
  }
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
    for (int x = 0; x < rw; ++x, p += 4)
      gray[static_cast<size_t>(y) * rw + x] = static_cast<uint8_t>(luma(p));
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
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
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

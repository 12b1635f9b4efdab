#include "platform/ocr/TextRecognizer.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace marovek {

struct TextRecognizer::State {
  tesseract::TessBaseAPI api;
};

TextRecognizer::~TextRecognizer() {
  if (state_) state_->api.End();
}

void TextRecognizer::oneThread(char** argv) {
  if (std::getenv("OMP_THREAD_LIMIT")) return;
  setenv("OMP_THREAD_LIMIT", "1", 1);
  execv("/proc/self/exe", argv);
  // Not restarted: recognition still works, only with the engine's own threads.
}

std::unique_ptr<TextRecognizer> TextRecognizer::open(const std::string& languages,
                                                     const std::string& only) {
  std::unique_ptr<TextRecognizer> r(new TextRecognizer());
  r->state_ = std::make_unique<State>();
  // Dictionary files are read at start-up, so they are switched off there.
  std::vector<std::string> names = {"load_system_dawg", "load_freq_dawg",    "load_punc_dawg",
                                    "load_number_dawg", "load_unambig_dawg", "load_bigram_dawg"};
  std::vector<std::string> values(names.size(), "0");
  if (r->state_->api.Init(nullptr, languages.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0, &names,
                          &values, false) != 0)
    return nullptr;
  r->state_->api.SetVariable("debug_file", "/dev/null");
  if (!only.empty()) r->state_->api.SetVariable("tessedit_char_whitelist", only.c_str());
  // Columns of a list are separate observations, as they are for the platform recogniser.
  r->state_->api.SetPageSegMode(tesseract::PSM_SPARSE_TEXT);
  return r;
}

std::vector<TextRecognizer::Line> TextRecognizer::recognize(const uint8_t* gray, int width,
                                                            int height, size_t stride, int scale,
                                                            Layout layout) {
  std::vector<Line> out;
  if (!gray || width <= 0 || height <= 0 || stride < static_cast<size_t>(width)) return out;
  scale = std::clamp(scale, 1, 8);
  const int W = width * scale, H = height * scale;
  // Light text on a dark ground (the list's look) is made dark on white, which the engine
  // reads best. Grounds of several greys (rows, highlight bands) all become white: only what is
  // clearly brighter than the typical pixel counts as ink, so band edges make no strokes.
  size_t hist[256] = {};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) ++hist[gray[static_cast<size_t>(y) * stride + x]];
  const size_t count = static_cast<size_t>(width) * height;
  auto percentile = [&](double q) {
    size_t want = static_cast<size_t>(q * (count - 1)), seen = 0;
    for (int v = 0; v < 256; ++v) {
      seen += hist[v];
      if (seen > want) return v;
    }
    return 255;
  };
  const int median = percentile(0.5);
  const bool dark = median < 128;
  uint8_t map[256];
  if (dark) {
    const int hi = std::max(percentile(0.995), median + 2);
    const int lo = median + (hi - median) * 2 / 5;
    for (int v = 0; v < 256; ++v)
      map[v] = v <= lo   ? 255
               : v >= hi ? 0
                         : static_cast<uint8_t>(255 - (v - lo) * 255 / std::max(hi - lo, 1));
  } else {
    for (int v = 0; v < 256; ++v) map[v] = static_cast<uint8_t>(v);
  }
  // A margin of background around the text helps the line finder.
  const int M = 8;
  std::vector<uint8_t> px(static_cast<size_t>(W + 2 * M) * (H + 2 * M), map[median]);
  for (int y = 0; y < H; ++y) {
    const uint8_t* src = gray + static_cast<size_t>(y / scale) * stride;
    uint8_t* dst = px.data() + static_cast<size_t>(y + M) * (W + 2 * M) + M;
    for (int x = 0; x < W; ++x) dst[x] = map[src[x / scale]];
  }
  auto& api = state_->api;
  api.SetPageSegMode(layout == Layout::Line    ? tesseract::PSM_SINGLE_LINE
                     : layout == Layout::Block ? tesseract::PSM_SINGLE_BLOCK
                                               : tesseract::PSM_SPARSE_TEXT);
  api.SetImage(px.data(), W + 2 * M, H + 2 * M, 1, W + 2 * M);
  api.SetSourceResolution(300);
  if (api.Recognize(nullptr) != 0) {
    api.Clear();
    return out;
  }
  // Back to the caller's image: drop the margin, undo the scale, clip.
  auto box = [&](int l, int t, int r, int b) {
    auto fx = [&](int v) { return std::clamp((v - M) / double(W), 0.0, 1.0); };
    auto fy = [&](int v) { return std::clamp((v - M) / double(H), 0.0, 1.0); };
    Box out;
    out.x = fx(l);
    out.width = fx(r) - out.x;
    out.y = 1.0 - fy(b);
    out.height = (1.0 - fy(t)) - out.y;
    return out;
  };
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it && !it->Empty(tesseract::RIL_WORD)) {
    Line line;
    auto finish = [&] {
      if (!line.words.empty()) out.push_back(std::move(line));
      line = Line{};
    };
    do {
      if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
        finish();
        int l = 0, t = 0, r = 0, b = 0;
        if (it->BoundingBox(tesseract::RIL_TEXTLINE, &l, &t, &r, &b)) line.box = box(l, t, r, b);
      }
      std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
      int l = 0, t = 0, r = 0, b = 0;
      if (!text || !*text.get() || !it->BoundingBox(tesseract::RIL_WORD, &l, &t, &r, &b)) continue;
      Word word{text.get(), box(l, t, r, b)};
      if (!line.text.empty()) line.text += ' ';
      line.text += word.text;
      line.words.push_back(std::move(word));
    } while (it->Next(tesseract::RIL_WORD));
    finish();
  }
  api.Clear();
  return out;
}

}  // namespace marovek

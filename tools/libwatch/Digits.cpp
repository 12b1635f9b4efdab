/*
 * Reads short numbers by comparing glyph shapes with templates learned from text that was
 * recognised earlier. Both reading and learning cut a crop into glyphs through the same split, so
 * their grids are comparable cell by cell. Learning fills the shared template list and forgetting
 * empties it, each under the lock, while the splitting is done before the lock is taken. Until
 * something has been learned, every reading fails.
 */
#include "tools/libwatch/Digits.h"

#include <algorithm>
#include <cmath>

#include "platform/Text.h"

namespace marovek {

namespace {

// UTF-8 text as code points; an invalid byte stands for itself.
std::u32string codePoints(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length; 0 marks a stray continuation byte or an impossible
    // lead. Such a byte, or a sequence cut off by the end of the string, is passed on alone, so
    // the loop always advances.
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (int k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

}  // namespace

std::vector<Digits::Glyph> Digits::split(const Crop& crop) {
  std::vector<Glyph> out;
  const int w = crop.w, h = crop.h;
  if (w <= 0 || h <= 0 || crop.px.size() < static_cast<size_t>(w) * h) return out;
  const int bg = crop.bg();
  // The two branches meet: a background of 70 gives 130, and 71 gives 131. Above 195 the threshold
  // exceeds 255, so no pixel counts as ink and the result is empty.
  const int T = bg <= 70 ? 130 : bg + 60;
  std::vector<bool> inkCol(static_cast<size_t>(w), false);
  int top = -1, bottom = -1;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (crop.px[static_cast<size_t>(y) * w + x] >= T) {
        inkCol[static_cast<size_t>(x)] = true;
        if (top < 0) top = y;
        bottom = y;
      }
    }
  }
  if (top < 0) return out;
  const int g = bottom - top + 1;
  const float range = bg == 255 ? 1.0f : static_cast<float>(255 - bg);
  for (int j = 0; j < w;) {
    if (!inkCol[static_cast<size_t>(j)]) {
      ++j;
      continue;
    }
    // A glyph is an unbroken run of ink columns, so characters that touch come out as one glyph.
    int i = j;
    while (i < w && inkCol[static_cast<size_t>(i)]) ++i;
    // The grid takes in one column of margin on each side where the crop has it, but the width
    // kept for matching counts ink columns only.
    const int left = std::max(j - 1, 0), right = std::min(i + 1, w), cw = right - left;
    Glyph glyph;
    glyph.w = i - j;
    glyph.px.resize(gw * gh);
    for (int k = 0; k < gh; ++k) {
      // All glyphs share the rows of the whole text, so a character's height and position stay
      // part of its shape. With 25 rows, the first cells cover rows 0–1 and 2–4; with fewer than
      // 10, neighbouring cells reuse a row.
      int ra = top + (g * k) / gh;
      int rb = std::max(top + (g * (k + 1)) / gh, ra + 1);
      for (int l = 0; l < gw; ++l) {
        int ca = left + (cw * l) / gw;
        int cb = std::max(left + (cw * (l + 1)) / gw, ca + 1);
        float sum = 0;
        int count = 0;
        for (int y = ra; y < rb; ++y) {
          for (int x = ca; x < cb; ++x) {
            // Cells may reach one past the text's last row or column for very thin glyphs.
            if (y < h && x < w) sum += static_cast<float>(std::max(crop.px[static_cast<size_t>(y) * w + x] - bg, 0));
            ++count;
          }
        }
        glyph.px[static_cast<size_t>(k * gw + l)] = sum / (range * static_cast<float>(count));
      }
    }
    out.push_back(std::move(glyph));
    j = i;
  }
  return out;
}

float Digits::score(const std::vector<float>& tmpl, const std::vector<float>& glyph) {
  float sum = 0;
  size_t n = std::min(tmpl.size(), glyph.size());
  for (size_t i = 0; i < n; ++i) sum += std::fabs(tmpl[i] - glyph[i]);
  // 9 lies far above what accepts() lets through, so an empty template never matches.
  return tmpl.empty() ? 9.0f : sum / static_cast<float>(tmpl.size());
}

bool Digits::accepts(float best, float second) {
  // A best score of 0.05 needs the runner-up above 0.13. The fixed 0.03 keeps a near-zero best
  // from passing against an equally close rival.
  return best < 0.08f && second > 2.0f * best + 0.03f;
}

std::optional<std::string> Digits::read(const Crop& crop) const {
  std::vector<Glyph> glyphs = split(crop);
  if (glyphs.empty() || glyphs.size() > 4) return std::nullopt;
  std::lock_guard<std::mutex> hold(lock_);
  if (known_.empty()) return std::nullopt;
  std::string out;
  for (const Glyph& g : glyphs) {
    const Template* best = nullptr;
    // second stays 9 when no other character has a template of similar width; then the best score
    // alone decides.
    float bestScore = 9, second = 9;
    for (const Template& t : known_) {
      if (std::abs(t.w - g.w) > 1) continue;
      float s = score(t.px, g.px);
      if (!best || s < bestScore) {
        // The dethroned best becomes the runner-up only if it is another character; two templates
        // of the same character do not compete.
        if (best && best->ch != t.ch) second = std::min(second, bestScore);
        best = &t;
        bestScore = s;
      } else if (t.ch != best->ch) {
        second = std::min(second, s);
      }
    }
    if (!best || !accepts(bestScore, second)) return std::nullopt;
    appendUtf8(best->ch, out);
  }
  return out;
}

void Digits::learn(const Crop& crop, const std::string& text) {
  std::vector<Glyph> glyphs = split(crop);
  std::u32string chars = codePoints(text);
  // One glyph must stand for one character, or shapes would be stored under the wrong character.
  if (glyphs.size() != chars.size()) return;
  std::lock_guard<std::mutex> hold(lock_);
  for (size_t i = 0; i < chars.size(); ++i) {
    const Glyph& g = glyphs[i];
    int count = 0;
    bool close = false;
    for (const Template& t : known_) {
      if (t.ch != chars[i]) continue;
      ++count;
      if (std::abs(t.w - g.w) <= 1 && score(t.px, g.px) < 0.03f) close = true;
    }
    // A near copy of a known shape adds nothing, and the cap bounds the work of each read().
    if (close || count >= MAX_PER_CHAR) continue;
    known_.push_back({chars[i], g.w, g.px});
  }
}

void Digits::forget() {
  std::lock_guard<std::mutex> hold(lock_);
  known_.clear();
  generation_.fetch_add(1);
}

size_t Digits::size() const {
  std::lock_guard<std::mutex> hold(lock_);
  return known_.size();
}

}  // namespace marovek

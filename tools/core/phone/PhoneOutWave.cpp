#include <algorithm>
#include <cmath>

#include "tools/core/phone/PhoneOut.h"

namespace marovek {

namespace {

using Bytes = PhoneOut::Bytes;

// A mark value 0...1 as one byte: × 127, halves away from zero, at most 127 (below 0 and NaN
// give 0).
uint8_t markByte(double v) {
  double r = std::round(v * 127);
  if (!(r > 0)) return 0;
  return static_cast<uint8_t>(std::min(r, 127.0));
}

// Deck, waveform id, column count and first index: the start of every waveform message.
Bytes start(uint8_t kind, int deck, const Wave& w, int cols, int first) {
  Bytes m = PhoneMessage::head(kind);
  m.push_back(static_cast<uint8_t>(deck & 0x7F));
  PhoneMessage::b7(m, static_cast<uint64_t>(w.id), 2);
  PhoneMessage::b7(m, static_cast<uint64_t>(cols), 3);
  PhoneMessage::b7(m, static_cast<uint64_t>(first), 3);
  return m;
}

// Kind 0x02 or 0x0B: `per` bytes per column of `bytes`, 1,024 columns a message.
void columns(std::vector<Bytes>& out, uint8_t kind, int deck, const Wave& w, int cols,
             const std::vector<uint8_t>& bytes, int per) {
  for (int first = 0; first < cols; first += PhoneOut::CHUNK_COLS) {
    const int end = std::min(first + PhoneOut::CHUNK_COLS, cols);
    Bytes m = start(kind, deck, w, cols, first);
    m.reserve(m.size() + 1 + static_cast<size_t>(end - first) * per);
    m.push_back(static_cast<uint8_t>(w.rate & 0x7F));
    m.insert(m.end(), bytes.begin() + static_cast<ptrdiff_t>(first) * per,
             bytes.begin() + static_cast<ptrdiff_t>(end) * per);
    out.push_back(std::move(m));
  }
}

}  // namespace

std::vector<Bytes> PhoneOut::waveMessages(int deck, const Wave& w) {
  std::vector<Bytes> out;
  // A count wider than its three groups would wrap into a wrong, small one: send at most as
  // many columns as the field carries, and never more than the data holds.
  const int cols = std::max(0, std::min({w.cols, MAX_COUNT, static_cast<int>(w.data.size() / 4)}));
  const bool capped = cols < w.cols;

  columns(out, PhoneMessage::waveColumns, deck, w, cols, w.data, 4);

  std::vector<const Wave::Mark*> marks;
  marks.reserve(w.tr.size());
  for (const auto& t : w.tr)
    if (!capped || (t.c >= 0 && t.c < cols)) marks.push_back(&t);
  if (marks.size() > static_cast<size_t>(MAX_COUNT)) marks.resize(MAX_COUNT);
  const int total = static_cast<int>(marks.size());
  for (int first = 0; first < total; first += CHUNK_MARKS) {
    const int end = std::min(first + CHUNK_MARKS, total);
    Bytes m = start(PhoneMessage::waveMarks, deck, w, cols, first);
    PhoneMessage::b7(m, static_cast<uint64_t>(total), 3);
    m.reserve(m.size() + static_cast<size_t>(end - first) * 5);
    for (int i = first; i < end; ++i) {
      PhoneMessage::b7(m, static_cast<uint64_t>(marks[i]->c), 3);
      m.push_back(markByte(marks[i]->s));
      m.push_back(markByte(marks[i]->k));
    }
    out.push_back(std::move(m));
  }

  if (w.cols > 0 && w.lr.size() == 2 * static_cast<size_t>(w.cols))
    columns(out, PhoneMessage::waveStereo, deck, w, cols, w.lr, 2);
  return out;
}

}  // namespace marovek

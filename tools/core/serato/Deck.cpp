/*
 * Derives values from a deck's stored state: the playhead now, beat and loop lengths, snapped
 * times and pad colours, besides hashing paths and storing incoming values. beatSec, loopSec and
 * snapBeat rest on tempo, which with a grid depends on posNow and so on the play state and pitch.
 */
#include "tools/core/serato/Deck.h"

#include <cmath>

#include "platform/Clock.h"

namespace marovek {

int fileId(std::string_view path) {
  uint32_t h = 8793;
  // The mask keeps h within 14 bits at each step. The path "a" gives (8793 * 31 + 97) & 0x3fff =
  // 10536; an empty path gives the seed itself.
  auto add = [&h](uint32_t u) { h = (h * 31 + u) & 0x3fff; };
  // UTF-8 to code points, fed as UTF-16 units; a byte that starts no valid sequence counts as
  // U+FFFD.
  size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(path.data());
  while (i < path.size()) {
    unsigned char c = s[i];
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else {
      size_t need = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : 0;
      // Bytes from 0xF5 up fail the first range above but pass c >= 0xE0, so they would otherwise
      // count as three-byte leads.
      if (c >= 0xF5) need = 0;
      uint32_t v = need == 3 ? c & 0x07 : need == 2 ? c & 0x0F : c & 0x1F;
      size_t k = 1;
      for (; need && k <= need && i + k < path.size() && (s[i + k] & 0xC0) == 0x80; ++k)
        v = (v << 6) | (s[i + k] & 0x3F);
      // k gets to need + 1 only when every continuation byte was there. On failure len stays 1, so
      // the bytes after the lead are decoded afresh.
      bool ok = need && k == need + 1;
      // Overlong forms, surrogates and values past U+10FFFF are not characters.
      if (ok && ((need == 2 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) ||
                 (need == 3 && (v < 0x10000 || v > 0x10FFFF))))
        ok = false;
      if (ok) {
        cp = v;
        len = need + 1;
      }
    }
    // Beyond 16 bits a code point is fed as a surrogate pair: U+1F600 becomes 0xD83D, then 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      add(0xD800 + (cp >> 10));
      add(0xDC00 + (cp & 0x3FF));
    } else {
      add(cp);
    }
    i += len;
  }
  return static_cast<int>(h);
}

std::optional<double> Deck::cueSec(int i) const {
  if (auto it = cueMs.find(i); it != cueMs.end()) return it->second / 1000;
  if (auto it = trigSec.find(i); it != trigSec.end()) return it->second;
  return std::nullopt;
}

double Deck::posNow() const {
  // Two seconds after a report of 10 s at pitch 5, this gives 10 + 2 * 1.05 = 12.1 s.
  if (play != 0 && posAt > 0) return pos + ((nowMs() - posAt) / 1000) * (1 + pitch / 100);
  return pos;
}

std::optional<double> Deck::tempo(bool withGrid) const {
  if (withGrid && grid && !grid->marks.empty()) return grid->bpm(posNow());
  if (tagBpm > 0) return tagBpm;
  // Serato's tempo includes the pitch: 126 at +5 percent gives 120.
  if (bpm > 0) return bpm / (1 + pitch / 100);
  return std::nullopt;
}

std::optional<double> Deck::beatSec() const {
  auto t = tempo(true);
  if (!t) return std::nullopt;
  double b = 60 / *t;
  return std::isfinite(b) ? std::optional(b) : std::nullopt;
}

double Deck::snapBeat(double t) const {
  if (grid && !grid->marks.empty()) {
    double n = std::round(grid->beat(t));
    double r = grid->time(n);
    return std::isfinite(r) ? r : t;
  }
  auto tp = tempo(false);
  if (!tp) return t;
  double c = 60 / *tp;
  // A pitch of -100 makes the tempo infinite and c 0, which must not become a divisor.
  if (!(c > 0) || !std::isfinite(c)) return t;
  // Without a grid, beats count from time 0: at 120 BPM, 10.3 s is 20.6 beats and snaps to 10.5 s.
  double r = std::round(t / c) * c;
  return std::isfinite(r) ? r : t;
}

std::optional<double> Deck::loopSec(double idx) const {
  auto t = tempo(true);
  if (!t) return std::nullopt;
  // Each index step doubles the length: index 7 is four beats, 2 s at 120 BPM.
  double len = std::exp2(idx - 5) * 60 / *t;
  // A wild index must not give an endless region.
  return std::isfinite(len) ? std::optional(len) : std::nullopt;
}

std::optional<Rgb> Deck::padColor(int i) const {
  if (i < 0 || i >= 8 || set[i] == 0) return std::nullopt;
  // A slot the DJ set after loading no longer matches the file, so its colour there is passed over
  // for the default.
  if (!fresh.contains(i))
    if (auto it = fileColors.find(i); it != fileColors.end()) return it->second;
  return SLOT_COLORS[i];
}

void Deck::setDeckAci(std::string_view name, double value) {
  if (name == "bpm") {
    bpm = value;
  } else if (name == "pitch") {
    double p = value * 100;
    // The value comes as a fraction, 0.05 for 5 percent. A non-finite pitch would spread into
    // posNow and tempo, so it is stored as 0.
    pitch = std::isfinite(p) ? p : 0;
  } else if (name == "pitch_range") {
    pitchRange = value;
  } else if (name == "song_length") {
    length = value;
  } else if (name == "keylock") {
    keylock = value;
  } else if (name == "play") {
    play = value;
  } else if (name == "absolute_key_shift") {
    keyShift = value;
  } else if (name == "auto_loop_length_index") {
    loopLen = value;
  } else if (name == "quantize") {
    quantize = value;
  } else if (name == "slip_mode") {
    slip = value;
  } else if (name == "sync") {
    sync = value;
  } else if (name == "upfader") {
    upfader = value;
  } else if (name == "crossfader") {
    crossfader = value;
  }
}

}  // namespace marovek

/*
 * Works out a piano strip for choosing a key shift: names, colours, scale membership and geometry
 * of each key. Keys are numbered in semitones from the root, and pitchClass() turns that number
 * into a note from 0 (C) to 11 (B). Without a root, C takes its place for the layout, but labels
 * show plain numbers.
 */
#include "tools/app/Piano.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "tools/app/Camelot.h"
#include "tools/core/serato/Deck.h"

namespace marovek::app {
namespace {

constexpr std::array<std::string_view, 12> SHARP_NAMES{
    "C", "C\u266F", "D", "D\u266F", "E", "F", "F\u266F", "G", "G\u266F", "A", "A\u266F", "B"};
constexpr std::array<std::string_view, 12> FLAT_NAMES{
    "C", "D\u266D", "D", "E\u266D", "E", "F", "G\u266D", "G", "A\u266D", "A", "B\u266D", "B"};
constexpr std::array<int, 7> MAJOR{0, 2, 4, 5, 7, 9, 11};
constexpr std::array<int, 7> MINOR{0, 2, 3, 5, 7, 8, 10};

// In C++ the remainder keeps the sign, so 12 is added back: -1 gives 11.
int mod12(int64_t v) { return static_cast<int>((v % 12 + 12) % 12); }
bool blackClass(int pc) { return pc == 1 || pc == 3 || pc == 6 || pc == 8 || pc == 10; }

}  // namespace

Piano::Piano(std::optional<int64_t> note, std::optional<std::string_view> key) {
  if (note) root = mod12(*note);
  std::optional<CamelotKey> c = key ? camelot(*key) : std::nullopt;
  if (!c) return;
  // Each Camelot step is a fifth, 7 semitones, counted from 8B, C major. 9B gives 7, G; 5A gives
  // -21 + 9 = -12, so 0, C minor.
  int tonic = mod12(7 * (c->n - 8) + (c->minor ? 9 : 0));
  uint16_t bits = 0;
  // One bit per pitch class: C major sets bits 0, 2, 4, 5, 7, 9 and 11.
  for (int s : c->minor ? MINOR : MAJOR) bits |= uint16_t(1u << mod12(tonic + s));
  scale = bits;
  // The spelling of the key itself decides first; a form such as "4A" has none, so its number
  // does, and 3 to 7 take flats.
  std::string_view raw = *key;
  if (raw.find('#') != std::string_view::npos)
    flats = false;
  else if (raw.size() >= 2 && raw[0] >= 'A' && raw[0] <= 'G' && raw[1] == 'b')
    flats = true;
  else
    flats = c->n >= 3 && c->n <= 7;
}

int Piano::pitchClass(int i) const { return mod12(int64_t(root.value_or(0)) + i); }

std::string Piano::noteName(int pc) const {
  return std::string((flats ? FLAT_NAMES : SHARP_NAMES)[mod12(pc)]);
}

std::string Piano::label(int i) const {
  if (root) return noteName(pitchClass(i));
  if (i == 0) return "0";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%+d", i);
  return buf;
}

bool Piano::isBlack(int i) const { return blackClass(pitchClass(i)); }

std::optional<bool> Piano::inScale(int i) const {
  if (!root || !scale) return std::nullopt;
  return ((*scale >> pitchClass(i)) & 1) != 0;
}

// When the lowest key is black, half a white key of room at both ends keeps it inside: it starts
// at 0.5 - 0.31 = 0.19 of a white key.
double Piano::edge() const { return blackClass(pitchClass(LOW)) ? 0.5 : 0; }

double Piano::whiteCount() const {
  int whites = 0;
  for (int i = LOW; i <= HIGH; ++i) whites += !isBlack(i);
  return whites + 2 * edge();
}

int Piano::whitesBefore(int i) const {
  int n = 0;
  for (int k = LOW; k < i; ++k) n += !isBlack(k);
  return n;
}

KeyRect Piano::rect(int i, double width, double height) const {
  double u = width / whiteCount();
  double x = (edge() + whitesBefore(i)) * u;
  if (!isBlack(i)) return {x, 0, u, height};
  // A black key is centred on the boundary after the white keys before it.
  return {x - 0.31 * u, 0, 0.62 * u, 0.6 * height};
}

std::optional<int> Piano::key(double x, double y, double width, double height) const {
  // Black keys are tried first because they lie over the white ones.
  for (bool black : {true, false})
    for (int i = LOW; i <= HIGH; ++i)
      if (isBlack(i) == black && rect(i, width, height).contains(x, y)) return i;
  return std::nullopt;
}

Rgb slotColor(int64_t slot) {
  // The phone's default pad colours of the hot cues: one table for the app and the core.
  const auto& c = SLOT_COLORS[static_cast<size_t>(std::clamp<int64_t>(slot, 0, 7))];
  return {c[0], c[1], c[2]};
}

}  // namespace marovek::app

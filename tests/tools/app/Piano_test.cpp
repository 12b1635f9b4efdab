/*
 * Checks the reading of key texts and the two-octave piano built on it. The key text gives the
 * piano its scale and its choice of flats; the root gives the note names and the pattern of black
 * and white keys. Keys are counted in semitones from the root, -12 to 12. `rect` places a key and
 * `key` goes the other way, from a point to the key under it.
 */
#include "tools/app/Piano.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tools/app/Camelot.h"

namespace marovek::app {
namespace {

TEST(Camelot, EveryNotation) {
  struct Case {
    const char* text;
    std::optional<CamelotKey> want;
  };
  // `true` means minor. A number with d or m is Open Key notation, 7 behind Camelot and wrapping
  // at 12: 1d is 8B, and 6m is 13 less 12, so 1A. Case is free after a number but not in note
  // names, so 8a reads and am does not. The lone A0 byte is a literal of its own because its hex
  // escape would otherwise swallow the 8A after it.
  const Case cases[] = {
      {"8a", CamelotKey{8, true}},
      {"  8a\t", CamelotKey{8, true}},
      {"\u00A08A", CamelotKey{8, true}},                  // no-break space (Zs)
      {"\u3000\u20038B\u202F", CamelotKey{8, false}},     // ideographic, em, narrow spaces
      {"8A\n", std::nullopt},                             // line breaks are not trimmed
      {"\n8A", std::nullopt},
      {"12b", CamelotKey{12, false}},
      {"08B", CamelotKey{8, false}},
      {"1A", CamelotKey{1, true}},
      {"13A", std::nullopt},
      {"0B", std::nullopt},
      {"00d", std::nullopt},
      {"13m", std::nullopt},
      {"123A", std::nullopt},
      {"A", CamelotKey{11, false}},
      {"1d", CamelotKey{8, false}},
      {"1m", CamelotKey{8, true}},
      {"5d", CamelotKey{12, false}},
      {"6m", CamelotKey{1, true}},
      {"12d", CamelotKey{7, false}},
      {"1M", CamelotKey{8, true}},
      {"1D", CamelotKey{8, false}},
      {"C", CamelotKey{8, false}},
      {"G", CamelotKey{9, false}},
      {"F", CamelotKey{7, false}},
      {"B", CamelotKey{1, false}},
      {"F#", CamelotKey{2, false}},
      {"Am", CamelotKey{8, true}},
      {"Em", CamelotKey{9, true}},
      {"Dm", CamelotKey{7, true}},
      {"G#m", CamelotKey{1, true}},
      {"Bbm", CamelotKey{3, true}},
      {"Abm", CamelotKey{1, true}},
      {"Db", CamelotKey{3, false}},
      {"Bbmin", CamelotKey{3, true}},
      {"F#m", CamelotKey{11, true}},
      {"Cb", std::nullopt},
      {"Fb", std::nullopt},
      {"E#", std::nullopt},
      {"B#", std::nullopt},
      {"am", std::nullopt},
      {"AM", std::nullopt},
      {"Amaj", std::nullopt},
      {"A minor", std::nullopt},
      {"Amin ", CamelotKey{8, true}},
      {"C\u266F", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"\u0668A", std::nullopt},       // Arabic-Indic eight
      {"\uFF18A", std::nullopt},       // full-width eight
      {"8\u00A0A", std::nullopt},
      {"\xA0" "8A", std::nullopt},     // a lone continuation byte is no space
      {"8A\xE3\x80", std::nullopt},    // a cut sequence at the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(camelot(c.text), c.want);
  }
}

TEST(Piano, KeyTextsGiveFlatsAndScale) {
  struct Case {
    std::optional<std::string> key;
    bool flats;
    std::optional<uint16_t> scale;
  };
  // Bit p stands for pitch class p, with C as 0. The seven natural notes, as in Am, give 0xAB5.
  auto bits = [](std::initializer_list<int> pcs) {
    uint16_t b = 0;
    for (int p : pcs) b |= uint16_t(1u << p);
    return b;
  };
  // 5A is C minor, so a key can call for flats without a flat in its text. Relative keys such as
  // 8A and 8B share one scale.
  const Case cases[] = {
      {"Dm", true, bits({2, 4, 5, 7, 9, 10, 0})},
      {"Bb", true, bits({10, 0, 2, 3, 5, 7, 9})},
      {"C#", false, bits({1, 3, 5, 6, 8, 10, 0})},
      {"Am", false, bits({9, 11, 0, 2, 4, 5, 7})},
      {"G", false, bits({7, 9, 11, 0, 2, 4, 6})},
      {"F", true, bits({5, 7, 9, 10, 0, 2, 4})},
      {"5A", true, bits({0, 2, 3, 5, 7, 8, 10})},
      {"8A", false, bits({9, 11, 0, 2, 4, 5, 7})},
      {"8B", false, bits({0, 2, 4, 5, 7, 9, 11})},
      {"1B", false, bits({11, 1, 3, 4, 6, 8, 10})},
      {"12B", false, bits({4, 6, 8, 9, 11, 1, 3})},
      {" Bb", true, bits({10, 0, 2, 3, 5, 7, 9})},  // n = 6: flats from the number, not "^[A-G]b"
      {"Ebm", true, bits({3, 5, 6, 8, 10, 11, 1})},
      {"nonsense", false, std::nullopt},
      {std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.value_or("(none)"));
    // The root stays 5 in all rows, so the differences in scale and flats can only come from the
    // key text.
    Piano p(5, c.key);
    EXPECT_EQ(p.flats, c.flats);
    EXPECT_EQ(p.scale, c.scale);
  }
}

TEST(Piano, LabelsNamesAndScale) {
  Piano none(std::nullopt, "Am");
  std::string whites, blacks;
  // Without a root the labels are the offsets themselves, and the black keys lie as if 0 were C.
  for (int i = -12; i <= 12; ++i) (none.isBlack(i) ? blacks : whites) += none.label(i) + " ";
  EXPECT_EQ(whites, "-12 -10 -8 -7 -5 -3 -1 0 +2 +4 +5 +7 +9 +11 +12 ");
  EXPECT_EQ(none.whiteCount(), 15);
  for (int i = -12; i <= 12; ++i) EXPECT_FALSE(none.inScale(i)) << i;  // no root: absent

  Piano sharps(9, "Am");
  EXPECT_EQ(sharps.label(0), "A");
  EXPECT_EQ(sharps.label(1), "A\u266F");
  EXPECT_EQ(sharps.label(-12), "A");
  EXPECT_EQ(sharps.inScale(0), true);
  EXPECT_EQ(sharps.inScale(1), false);
  // The root need not be the key's own: here it is A in a D minor scale, and offset 1 is pitch
  // class 10, written as a flat.
  Piano flats(9, "Dm");
  EXPECT_EQ(flats.label(1), "B\u266D");
  EXPECT_EQ(flats.noteName(6), "G\u266D");
  EXPECT_EQ(flats.inScale(1), true);  // B♭ is in D minor
  Piano unknown(9, "Xm");
  for (int i = -12; i <= 12; ++i) EXPECT_FALSE(unknown.inScale(i)) << i;
  const char* sharpNames[] = {"C", "C♯", "D", "D♯", "E", "F", "F♯", "G", "G♯", "A", "A♯", "B"};
  const char* flatNames[] = {"C", "D♭", "D", "E♭", "E", "F", "G♭", "G", "A♭", "A", "B♭", "B"};
  for (int pc = 0; pc < 12; ++pc) {
    EXPECT_EQ(sharps.noteName(pc), sharpNames[pc]);
    EXPECT_EQ(flats.noteName(pc), flatNames[pc]);
  }
}

TEST(Piano, LayoutAndHits) {
  const double W = 620, H = 170;
  // Root absent: C to C, 15 whites, no edge.
  Piano c(std::nullopt, std::nullopt);
  double u = W / 15;
  EXPECT_EQ(c.rect(-12, W, H), (KeyRect{0, 0, u, H}));
  EXPECT_EQ(c.rect(12, W, H), (KeyRect{14 * u, 0, u, H}));
  // A black key is centred on the boundary between two white ones, 0.31 of a white width to each
  // side.
  EXPECT_EQ(c.rect(-11, W, H), (KeyRect{u - 0.31 * u, 0, 0.62 * u, 0.6 * H}));
  EXPECT_EQ(c.key(1, 1, W, H), -12);
  EXPECT_EQ(c.key(u, 1, W, H), -11);          // black key over the boundary, top half
  EXPECT_EQ(c.key(u, 0.7 * H, W, H), -10);    // below the black key: the white one
  EXPECT_EQ(c.key(W + 0.5, 1, W, H), std::nullopt);
  EXPECT_EQ(c.key(-0.1, 1, W, H), std::nullopt);

  // Root 1 (C♯): first and last keys black, half a white key of edge on each side.
  Piano cs(1, std::nullopt);
  // There are 14 white keys here; the two half-key edges bring the count to 15, so the width unit
  // stays W / 15.
  EXPECT_EQ(cs.whiteCount(), 15);
  EXPECT_EQ(cs.whitesBefore(-12), 0);
  EXPECT_EQ(cs.whitesBefore(12), 14);
  u = W / 15;
  EXPECT_TRUE(cs.isBlack(-12));
  EXPECT_TRUE(cs.isBlack(12));
  EXPECT_EQ(cs.rect(-11, W, H), (KeyRect{0.5 * u, 0, u, H}));
  EXPECT_EQ(cs.rect(-12, W, H), (KeyRect{0.5 * u - 0.31 * u, 0, 0.62 * u, 0.6 * H}));
  // The black key is centred at 0.5u and spans 0.19u to 0.81u: 0.1u misses it, 0.3u hits it in the
  // top 0.6 of the height. Below that, the first white key starts only at 0.5u.
  EXPECT_EQ(cs.key(0.1 * u, 0.1 * H, W, H), std::nullopt);   // edge, left of the black key
  EXPECT_EQ(cs.key(0.3 * u, 0.8 * H, W, H), std::nullopt);   // edge, below the black key
  EXPECT_EQ(cs.key(0.3 * u, 0.1 * H, W, H), -12);
  EXPECT_EQ(cs.key(W - 0.1 * u, 0.1 * H, W, H), std::nullopt);
  EXPECT_EQ(cs.key(W - 0.3 * u, 0.1 * H, W, H), 12);
  // Every key is found at its own centre (black ones in their top part).
  for (Piano p : {c, cs, Piano(6, "Am"), Piano(11, "1B")})
    for (int i = -12; i <= 12; ++i) {
      KeyRect r = p.rect(i, W, H);
      // Black keys end at 102, so a white key is tried at 165, where none covers it.
      double y = p.isBlack(i) ? r.maxY() / 2 : H - 5;
      EXPECT_EQ(p.key(r.midX(), y, W, H), i) << i;
    }
}

// -3 takes the colour of 0, and 12 that of 7.
TEST(Piano, SlotColors) {
  EXPECT_EQ(slotColor(-3), (Rgb{204, 0, 0}));
  EXPECT_EQ(slotColor(0), (Rgb{204, 0, 0}));
  EXPECT_EQ(slotColor(1), (Rgb{204, 136, 0}));
  EXPECT_EQ(slotColor(3), (Rgb{204, 204, 0}));
  EXPECT_EQ(slotColor(7), (Rgb{136, 0, 204}));
  EXPECT_EQ(slotColor(12), (Rgb{136, 0, 204}));
}

}  // namespace
}  // namespace marovek::app

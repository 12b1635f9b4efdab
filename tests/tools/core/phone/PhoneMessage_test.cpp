/*
 * Checks the byte layout of messages exchanged with the phone: a four-byte head, 0x7D 'K' 'Q' and
 * a kind, then a body. Text travels as Base64, numbers as seven-bit groups. json builds a whole
 * message, while head gives only the start, to which the caller appends a body; kindOf and the two
 * payload readers take a message apart. payloadStrict refuses a body that is not exact Base64,
 * whereas payload reads around the flaws, as decodeSkipping does.
 */
#include "tools/core/phone/PhoneMessage.h"

#include <gtest/gtest.h>

#include "shared/Base64.h"

namespace marovek {
namespace {

using Bytes = PhoneMessage::Bytes;

// Bits above 7 * n are dropped without an error: 0x12345678 in four groups keeps its low 28 bits,
// 0x2345678. 300 is 2 * 128 + 44, hence 0x02, 0x2C.
TEST(PhoneMessage, SevenBitGroupsMostSignificantFirst) {
  struct Case {
    uint64_t value;
    int n;
    Bytes want;
  } cases[] = {
      {300, 2, {0x02, 0x2C}},
      {16384, 2, {0x00, 0x00}},  // only the low 14 bits count
      {16383, 2, {0x7F, 0x7F}},
      {2048, 3, {0x00, 0x10, 0x00}},
      {2097151, 3, {0x7F, 0x7F, 0x7F}},
      {1047576, 3, {0x3F, 0x78, 0x18}},  // a rate of -1.0 in a position message
      {268435455, 4, {0x7F, 0x7F, 0x7F, 0x7F}},
      {0x12345678, 4, {0x11, 0x51, 0x2C, 0x78}},
      {5, 1, {0x05}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PhoneMessage::b7(c.value, c.n), c.want) << c.value << " in " << c.n;
    // This overload appends, so a byte already in the buffer has to stay ahead of the groups.
    Bytes appended = {0x7D};
    PhoneMessage::b7(appended, c.value, c.n);
    EXPECT_EQ(Bytes(appended.begin() + 1, appended.end()), c.want);
  }
}

TEST(PhoneMessage, JsonMessageIsHeadThenBase64Only) {
  // Deck 3's text, with a character that takes several UTF-8 bytes.
  const JS value(JS::Object{{"d", 3}, {"t", "Трек — 1"}, {"x", JS()}});
  for (uint8_t kind : {PhoneMessage::deckState, PhoneMessage::samplerState}) {
    Bytes m = PhoneMessage::json(kind, value);
    // Stops the test on a short message, since begin() + 4 would run past its end and the unsigned
    // size() - 4 would wrap.
    ASSERT_GE(m.size(), 4u);
    EXPECT_EQ(Bytes(m.begin(), m.begin() + 4), (Bytes{0x7D, 0x4B, 0x51, kind}));
    EXPECT_EQ((m.size() - 4) % 4, 0u);
    for (size_t i = 4; i < m.size(); ++i) {
      const char c = static_cast<char>(m[i]);
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')
          << i;
      EXPECT_LT(m[i], 0x80);
    }
    EXPECT_EQ(PhoneMessage::kindOf(m), kind);
    EXPECT_EQ(PhoneMessage::payloadStrict(m), value.text());
    EXPECT_EQ(PhoneMessage::payload(m), value.text());
  }
}

// The head must start at byte 0 and be complete, kind byte included; a body is not needed.
TEST(PhoneMessage, KindOnlyBehindTheHead) {
  EXPECT_EQ(PhoneMessage::kindOf(Bytes{0x7D, 'K', 'Q', 0x10, 2}), 0x10);
  EXPECT_EQ(PhoneMessage::kindOf(Bytes{0x7D, 'K', 'Q', 0x24}), 0x24);
  EXPECT_FALSE(PhoneMessage::kindOf(Bytes{0x7D, 'K', 'Q'}));
  EXPECT_FALSE(PhoneMessage::kindOf(Bytes{0x7D, 'K', 'R', 0x10}));
  EXPECT_FALSE(PhoneMessage::kindOf(Bytes{0xF0, 0x7D, 'K', 'Q', 0x10}));
  EXPECT_FALSE(PhoneMessage::kindOf(Bytes{}));
}

// Characters outside the alphabet are dropped, each of the rest brings six bits, and only whole
// bytes come out. Five characters hold 30 bits, so three bytes, and the six bits left over are
// discarded.
TEST(PhoneMessage, SkippingDecoderReadsAroundForeignCharacters) {
  struct Case {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"eyJhIjoxfQ==", R"({"a":1})"},
      {"eyJh\nIjox\r\nfQ==", R"({"a":1})"},  // line breaks
      {" eyJhIj oxfQ ", R"({"a":1})"},       // spaces, no padding
      {"eyJh*Ijox!fQ=", R"({"a":1})"},       // stray characters, short padding
      {"TW=Fu", "Man"},                      // '=' inside a group is skipped too
      {"TWE", "Ma"},                         // three characters hold two bytes
      {"TQ", "M"},                           // two hold one
      {"TWFuT", "Man"},                      // a lone last character holds none
      {"", ""},
      {"====", ""},
      {"\x80\xFF-_", ""},  // URL-safe characters are not in the alphabet
  };
  for (const auto& c : cases) EXPECT_EQ(PhoneMessage::decodeSkipping(c.text), c.want) << c.text;
}

TEST(PhoneMessage, PayloadOfThePhoneAfterTheHead) {
  // A search text as the phone may send it: wrapped and unpadded.
  Bytes m = PhoneMessage::head(PhoneMessage::librarySearch);
  for (char c : std::string_view("0JTQtdC0\n0LzQsNGA")) m.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(PhoneMessage::payload(m), "Дедмар");
  EXPECT_FALSE(PhoneMessage::payloadStrict(m));
  EXPECT_EQ(PhoneMessage::payload(PhoneMessage::head(PhoneMessage::libraryAddPrepare)), "");
  EXPECT_EQ(PhoneMessage::payload(Bytes{0x7D, 'K'}), "");

  // Strict covers the unused bits too: in "TR==" the R (17, binary 010001) leaves 0001 in the four
  // bits that no byte takes, and is refused, while the Q of "TQ==" (16, binary 010000) leaves
  // zeros.
  struct Case {
    std::string_view body;
    bool ok;
  } strict[] = {
      {"TWFu", true}, {"TWE=", true},  {"TQ==", true},  {"", true},
      {"TWE", false}, {"TR==", false}, {"TW=E", false}, {"TWFu\n", false},
  };
  for (const auto& c : strict) {
    Bytes s = PhoneMessage::head(PhoneMessage::seqBankUpload);
    s.insert(s.end(), c.body.begin(), c.body.end());
    EXPECT_EQ(PhoneMessage::payloadStrict(s).has_value(), c.ok) << c.body;
  }
}

TEST(PhoneMessage, SkippingDecoderAgreesWithTheStrictOneOnCanonicalText) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 37 is 1 modulo 3, so the lengths 0, 37, 74 and on pass through all three endings: no padding,
  // two '=' and one. The longer prefixes also hold bytes above 0x7F.
  for (size_t n = 0; n <= all.size(); n += 37) {
    const std::string text = Base64::encode(std::string_view(all).substr(0, n));
    EXPECT_EQ(PhoneMessage::decodeSkipping(text), all.substr(0, n)) << n;
  }
}

}  // namespace
}  // namespace marovek

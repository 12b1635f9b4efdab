// Library lists too long for one cable message, cut into messages the phone reads as the same
// rows.
#include "tools/core/phone/UsbFit.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shared/Base64.h"
#include "shared/JS.h"
#include "tools/core/phone/Usb.h"

namespace marovek {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes libraryMessage(const JS& obj) {
  const std::string text = std::string("\x7DKQ\x07", 4) + Base64::encode(obj.text());
  return Bytes(text.begin(), text.end());
}

std::optional<JS> update(const Bytes& m) {
  if (m.size() < 4 || m[0] != 0x7D || m[1] != 'K' || m[2] != 'Q' || m[3] != 0x07) return {};
  auto json = Base64::decode(std::string(m.begin() + 4, m.end()));
  return json ? JS::parse(*json) : std::nullopt;
}

// 63 characters of CJK (189 bytes of UTF-8) ending in the row's number.
std::string cjkTitle(int n) {
  std::string t;
  for (int i = 0; i < 60; ++i) t += "夜";
  char num[8];
  std::snprintf(num, sizeof num, "%03d", n % 1000);
  return t + num;
}

JS trackRow(int n, const std::string& title) {
  return JS(JS::Array{JS(n), JS(title), JS("山田太郎"), JS("128"), JS("8A"), JS(0)});
}

JS crateRow(int n) {
  return JS(JS::Array{JS(cjkTitle(n)), JS(0), JS(0), JS(0), JS(0), JS(0), JS(0)});
}

// Every kind that is cut by rows: the parts are messages of the same kind, each within the
// limit, their keys in the same order, and their rows together are the message's rows in order;
// "crates" parts say where their rows start.
TEST(UsbFit, ListsAreCutByRowsIntoMessagesOfTheirKind) {
  struct Case {
    const char* kind;
    const char* key;
    double off;
  } cases[] = {{"tracks", "tr", 0}, {"crates", "list", 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    JS::Array rows;
    for (int i = 1; i <= 150; ++i)
      rows.push_back(std::string(c.kind) == "tracks" ? trackRow(i, cjkTitle(i)) : crateRow(i));
    JS::Object obj{{"k", c.kind}};
    if (std::string(c.kind) == "crates") obj.emplace_back("off", c.off);
    obj.emplace_back(c.key, rows);
    const Bytes whole = libraryMessage(JS(obj));
    ASSERT_GT(whole.size(), Usb::MAX_MESSAGE);

    const UsbFit fit = UsbFit::split(whole, Usb::MAX_MESSAGE);
    EXPECT_GE(fit.parts.size(), 2u);
    EXPECT_EQ(fit.rowsLeft, 0u);
    EXPECT_EQ(fit.rowsCut, 0u);
    JS::Array got;
    for (const Bytes& part : fit.parts) {
      EXPECT_LE(part.size(), Usb::MAX_MESSAGE);
      const auto u = update(part);
      ASSERT_TRUE(u && u->object());
      std::vector<std::string> keys;
      for (const auto& [k, v] : *u->object()) keys.push_back(k);
      EXPECT_EQ(keys.front(), "k");
      EXPECT_EQ(keys.back(), c.key);
      EXPECT_EQ(keys.size(), obj.size());
      EXPECT_EQ(jsStr((*u)["k"]), c.kind);
      if (std::string(c.kind) == "crates") {
        EXPECT_EQ(jsNum((*u)["off"]), c.off + static_cast<double>(got.size()));
      }
      const JS::Array& partRows = *(*u)[c.key]->array();
      EXPECT_FALSE(partRows.empty());
      got.insert(got.end(), partRows.begin(), partRows.end());
    }
    EXPECT_EQ(JS(got), JS(rows));
  }
}

// "prep" replaces the phone's Prepare list: one message, the rows that fit, its selection kept.
TEST(UsbFit, ThePrepareListKeepsTheRowsThatFit) {
  JS::Array rows;
  for (int i = 1; i <= 500; ++i) rows.push_back(trackRow(i, cjkTitle(i)));
  const Bytes whole = libraryMessage(JS(JS::Object{{"k", "prep"}, {"sel", 420}, {"tr", rows}}));
  const UsbFit fit = UsbFit::split(whole, Usb::MAX_MESSAGE);
  ASSERT_EQ(fit.parts.size(), 1u);
  EXPECT_LE(fit.parts[0].size(), Usb::MAX_MESSAGE);
  const auto u = update(fit.parts[0]);
  ASSERT_TRUE(u);
  EXPECT_EQ(jsStr((*u)["k"]), "prep");
  EXPECT_EQ(jsNum((*u)["sel"]), 420);
  const JS::Array& kept = *(*u)["tr"]->array();
  ASSERT_GT(kept.size(), 100u);
  EXPECT_EQ(fit.rowsLeft, 500u - kept.size());
  EXPECT_EQ(JS(kept), JS(JS::Array(rows.begin(), rows.begin() + long(kept.size()))));
  // As many as fit: one more would not.
  JS::Array more(rows.begin(), rows.begin() + long(kept.size()) + 1);
  EXPECT_GT(libraryMessage(JS(JS::Object{{"k", "prep"}, {"sel", 420}, {"tr", more}})).size(),
            Usb::MAX_MESSAGE);
}

// A row too big for a message of its own keeps its place with its texts shortened on a
// character boundary, so the rows after it are not shifted.
TEST(UsbFit, ARowTooBigAloneIsShortenedInItsPlace) {
  std::string huge;
  while (huge.size() < 40000) huge += "夜";
  JS::Array rows{trackRow(1, "One"), trackRow(2, huge), trackRow(3, "Three")};
  const UsbFit fit = UsbFit::split(libraryMessage(JS(JS::Object{{"k", "tracks"}, {"tr", rows}})),
                                   Usb::MAX_MESSAGE);
  EXPECT_EQ(fit.rowsCut, 1u);
  std::vector<JS> got;
  for (const Bytes& part : fit.parts) {
    EXPECT_LE(part.size(), Usb::MAX_MESSAGE);
    const auto u = update(part);
    ASSERT_TRUE(u);
    for (const JS& r : *(*u)["tr"]->array()) got.push_back(r);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(jsStr((*got[0].array())[1]), "One");
  EXPECT_EQ(jsStr((*got[2].array())[1]), "Three");
  const std::string cut = jsStr((*got[1].array())[1]);
  EXPECT_EQ(jsNum((*got[1].array())[0]), 2);
  EXPECT_LE(cut.size(), UsbFit::ROW_TEXT);
  EXPECT_GE(cut.size(), UsbFit::ROW_TEXT - 2);
  EXPECT_EQ(huge.compare(0, cut.size(), cut), 0) << "cut inside a character";
}

// What is no library list is not cut: no parts, and the caller carries or refuses it whole.
TEST(UsbFit, WhatIsNoListIsNotCut) {
  const std::string filler(40000, 'A');
  Bytes deck{0x7D, 'K', 'Q', 0x01};
  deck.insert(deck.end(), filler.begin(), filler.end());
  const Bytes notBase64 = [&] {
    Bytes b{0x7D, 'K', 'Q', 0x07};
    b.insert(b.end(), 40000, '!');
    return b;
  }();
  const Bytes cases[] = {
      deck,
      notBase64,
      libraryMessage(JS(JS::Object{{"k", "sq"}, {"q", filler}})),
      libraryMessage(JS(JS::Object{{"k", "tracks"}, {"tr", filler}})),
      libraryMessage(JS(JS::Array{JS("tracks"), JS(filler)})),
  };
  for (const Bytes& m : cases) EXPECT_TRUE(UsbFit::split(m, Usb::MAX_MESSAGE).parts.empty());
}

}  // namespace
}  // namespace marovek

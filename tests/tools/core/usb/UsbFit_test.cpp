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

// A list message of `kind` with `rows` (for "crates", the rows from `off` on).
JS listObject(const std::string& kind, double off, const JS::Array& rows) {
  JS::Object obj{{"k", kind}};
  if (kind == "crates") obj.emplace_back("off", off);
  obj.emplace_back(kind == "crates" ? "list" : "tr", rows);
  return JS(obj);
}

JS::Array rowsOf(const JS& message, const std::string& kind) {
  const JS* rows = message[kind == "crates" ? "list" : "tr"];
  return rows && rows->array() ? *rows->array() : JS::Array{};
}

// The parts of a list cut at `limit`: each within it and of the list's kind, and together the
// list's rows, each once and in order; "crates" parts say where their rows start. Returns the
// rows of each part.
std::vector<JS::Array> checkParts(const UsbFit& fit, const std::string& kind, double off,
                                  const JS::Array& rows, size_t limit) {
  std::vector<JS::Array> out;
  JS::Array got;
  for (const Bytes& part : fit.parts) {
    EXPECT_LE(part.size(), limit) << "part " << out.size();
    const auto u = update(part);
    if (!u) {
      ADD_FAILURE() << "part " << out.size() << " is no library message";
      continue;
    }
    EXPECT_EQ(jsStr((*u)["k"]), kind);
    if (kind == "crates") {
      EXPECT_EQ(jsNum((*u)["off"]), off + static_cast<double>(got.size())) << "part " << out.size();
    }
    out.push_back(rowsOf(*u, kind));
    got.insert(got.end(), out.back().begin(), out.back().end());
  }
  EXPECT_EQ(JS(got), JS(rows));
  return out;
}

// Parts that end on every byte around the limit. The first rows of the list are sized so that
// with the next row and the comma that joins it, the JSON text comes `delta` bytes from the most
// whose message fits `limit` (across the end of a Base64 group: the most is a whole number of
// groups): the row goes into the part when that fits, and starts the next part when it does not.
// Both for a limit between two sizes a message can have and for one a message can have exactly.
// A row alone around the limit goes as it is while its message fits, shortened once it does not.
TEST(UsbFit, PartsEndingOnEveryByteAroundTheLimitStayWithinIt) {
  for (const std::string kind : {"tracks", "crates"}) {
    for (const size_t limit : {Usb::MAX_MESSAGE, Usb::MAX_MESSAGE + 2}) {
      // The longest JSON text whose message (4 bytes of head, 4 Base64 characters for every 3
      // bytes or fewer) is within the limit.
      const size_t most = (limit - 4) / 4 * 3;
      for (int delta = -2; delta <= 2; ++delta) {
        SCOPED_TRACE(kind + " limit " + std::to_string(limit) + " delta " + std::to_string(delta));
        const double off = 900;  // the later parts' "off" take a digit more
        auto row = [&](int n, const std::string& title) {
          return kind == "tracks"
                     ? trackRow(n, title)
                     : JS(JS::Array{JS(title), JS(n % 3), JS(0), JS(0), JS(1), JS(0), JS(0)});
        };
        auto title = [](int n, size_t size) {
          std::string t = "Row " + std::to_string(n) + " ";
          return t + std::string(size - t.size(), 'x');
        };
        JS::Array rows;
        size_t size = listObject(kind, off, rows).text().size();
        auto add = [&](size_t titleSize) {
          const int n = int(rows.size()) + 1;
          rows.push_back(row(n, title(n, titleSize)));
          size += (n > 1 ? 1 : 0) + rows.back().text().size();
        };
        while (size < most - 400) add(150);
        const size_t first = rows.size();  // the rows that surely fit
        // The next row, sized to end `delta` bytes from the most that fits.
        add(20);
        const int n = int(first) + 1;
        rows.back() = row(n, title(n, 20 + (most + delta - size)));
        const Bytes candidate = libraryMessage(listObject(kind, off, rows));
        ASSERT_EQ(listObject(kind, off, rows).text().size(), most + delta);
        ASSERT_EQ(candidate.size() <= limit, delta <= 0) << candidate.size();
        // More rows: the list goes on in further parts.
        for (int i = n + 1; i <= n + 40; ++i) rows.push_back(row(i, title(i, 150)));

        const UsbFit fit = UsbFit::split(libraryMessage(listObject(kind, off, rows)), limit);
        EXPECT_EQ(fit.rowsCut, 0u);
        EXPECT_EQ(fit.rowsLeft, 0u);
        const auto parts = checkParts(fit, kind, off, rows, limit);
        ASSERT_GE(parts.size(), 2u);
        // As full as the limit lets it be.
        EXPECT_EQ(parts[0].size(), delta <= 0 ? first + 1 : first);
        if (delta <= 0) {
          EXPECT_EQ(fit.parts[0], candidate);
        }
      }
    }
  }

  const size_t limit = Usb::MAX_MESSAGE;
  const size_t most = (limit - 4) / 4 * 3;
  for (int delta = -2; delta <= 2; ++delta) {
    SCOPED_TRACE("a row alone, delta " + std::to_string(delta));
    const size_t empty = listObject("tracks", 0, {trackRow(2, "")}).text().size();
    std::string big;
    while (big.size() < most + delta - empty) big += char('a' + big.size() % 26);
    const Bytes alone = libraryMessage(listObject("tracks", 0, {trackRow(2, big)}));
    ASSERT_EQ(alone.size() <= limit, delta <= 0) << alone.size();
    const JS::Array rows{trackRow(1, "One"), trackRow(2, big), trackRow(3, "Three")};
    const UsbFit fit = UsbFit::split(libraryMessage(listObject("tracks", 0, rows)), limit);
    EXPECT_EQ(fit.rowsCut, delta <= 0 ? 0u : 1u);
    JS::Array want = rows;
    if (delta > 0) want[1] = trackRow(2, big.substr(0, UsbFit::ROW_TEXT));
    checkParts(fit, "tracks", 0, want, limit);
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

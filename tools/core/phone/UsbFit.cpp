#include "tools/core/phone/UsbFit.h"

#include <optional>
#include <string>
#include <string_view>

#include "shared/Base64.h"
#include "shared/JS.h"

namespace marovek {

namespace {

constexpr std::string_view LIBRARY_HEAD{"\x7DKQ\x07", 4};

// Bytes of the phone message whose JSON text has `json` bytes.
size_t fitMessageSize(size_t json) { return LIBRARY_HEAD.size() + Base64::encodedSize(json); }

UsbFit::Bytes fitMessage(const std::string& json) {
  const std::string text = std::string(LIBRARY_HEAD) + Base64::encode(json);
  return UsbFit::Bytes(text.begin(), text.end());
}

// `s` cut to at most `max` bytes, never inside a UTF-8 sequence.
std::string fitCut(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// The row with every text shortened to ROW_TEXT bytes.
JS fitShorten(const JS& row) {
  const JS::Array* values = row.array();
  if (!values) return row;
  JS::Array out;
  for (const JS& v : *values)
    out.push_back(v.string() ? JS(fitCut(*v.string(), UsbFit::ROW_TEXT)) : v);
  return JS(std::move(out));
}

}  // namespace

UsbFit UsbFit::split(std::span<const uint8_t> message, size_t limit) {
  UsbFit fit;
  const std::string_view bytes(reinterpret_cast<const char*>(message.data()), message.size());
  if (!bytes.starts_with(LIBRARY_HEAD)) return fit;
  const auto json = Base64::decode(bytes.substr(LIBRARY_HEAD.size()));
  const auto value = json ? JS::parse(*json) : std::nullopt;
  const JS::Object* object = value ? value->object() : nullptr;
  if (!object) return fit;
  const std::string kind = jsStr((*value)["k"]);
  const std::string key = kind == "crates"                     ? "list"
                          : kind == "tracks" || kind == "prep" ? "tr"
                                                               : "";
  if (key.empty()) return fit;
  size_t at = 0;
  while (at < object->size() && (*object)[at].first != key) ++at;
  if (at == object->size() || !(*object)[at].second.array()) return fit;
  const JS::Array& rows = *(*object)[at].second.array();
  const bool whole = kind == "prep";  // replaces the list: one part only
  const double off0 = kind == "crates" ? jsNum((*value)["off"]) : 0;

  // The JSON text around the rows of a part whose first row is `first` of this message.
  auto opening = [&](size_t first) {
    std::string out = "{";
    for (size_t i = 0; i < at; ++i) {
      if (i) out += ',';
      JS::quote((*object)[i].first, out);
      out += ':';
      if ((*object)[i].first == "off" && kind == "crates")
        JS::number(off0 + static_cast<double>(first), out);
      else
        (*object)[i].second.write(out);
    }
    if (at) out += ',';
    JS::quote(key, out);
    out += ":[";
    return out;
  };
  std::string closing = "]";
  for (size_t i = at + 1; i < object->size(); ++i) {
    closing += ',';
    JS::quote((*object)[i].first, closing);
    closing += ':';
    (*object)[i].second.write(closing);
  }
  closing += '}';

  std::string part;
  size_t inPart = 0;
  auto flush = [&] {
    fit.parts.push_back(fitMessage(part + closing));
    part.clear();
    inPart = 0;
  };
  // Bytes of the message of the part with `row` added, the comma that joins it counted.
  auto sizeWith = [&](const std::string& row) {
    return fitMessageSize(part.size() + (inPart > 0 ? 1 : 0) + row.size() + closing.size());
  };
  for (size_t r = 0; r < rows.size(); ++r) {
    if (inPart == 0) part = opening(r);
    std::string row = rows[r].text();
    if (sizeWith(row) > limit && inPart > 0) {
      if (whole) {
        fit.rowsLeft = rows.size() - r;
        break;
      }
      flush();
      part = opening(r);
    }
    if (sizeWith(row) > limit) {
      // Alone too big: its texts shortened rather than the row lost, which would shift every
      // later row of a list that carries no positions.
      row = fitShorten(rows[r]).text();
      ++fit.rowsCut;
    }
    if (inPart) part += ',';
    part += row;
    ++inPart;
  }
  if (inPart > 0 || fit.parts.empty()) {
    if (inPart == 0) part = opening(0);
    flush();
  }
  return fit;
}

}  // namespace marovek

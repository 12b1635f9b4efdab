/*
 * Finds and removes control characters, with controlAt() as the one test behind both functions.
 */
#include "shared/ControlChars.h"

#include "platform/Text.h"

namespace marovek {

namespace {

bool controlAt(std::string_view s, size_t i, size_t* len) {
  auto c = static_cast<unsigned char>(s[i]);
  *len = 1;
  if (c < 0x20 || c == 0x7F) return true;
  // U+0080 to U+009F take two bytes, C2 80 to C2 9F; C2 A0, the no-break space, is kept.
  if (c == 0xC2 && i + 1 < s.size()) {
    auto d = static_cast<unsigned char>(s[i + 1]);
    if (d >= 0x80 && d <= 0x9F) {
      *len = 2;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string stripControls(std::string_view text) {
  std::string clean = sanitizeUtf8(text);
  std::string out;
  out.reserve(clean.size());
  for (size_t i = 0; i < clean.size();) {
    size_t len;
    if (!controlAt(clean, i, &len)) out += clean[i];
    // Skips both bytes of a C1 control, as a second byte left alone would be ill-formed.
    i += len;
  }
  return out;
}

bool hasControls(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    size_t len;
    if (controlAt(text, i, &len)) return true;
  }
  return false;
}

}  // namespace marovek

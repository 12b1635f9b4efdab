/*
 * Compares messages by meaning rather than by bytes: addresses and string arguments as
 * NFC-normalised Unicode, other arguments by their own equality.
 */
#include "tools/core/serato/OSCMessage.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace marovek {

namespace {

// ASCII text is already in NFC, so two differing ASCII strings need no normalising.
bool ascii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::string nfc(const std::string& s) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(err);
  // On failure the text comes back unchanged, which turns the comparison in sameText into one of
  // bytes.
  if (U_FAILURE(err)) return s;
  icu::UnicodeString out = n->normalize(icu::UnicodeString::fromUTF8(s), err);
  if (U_FAILURE(err)) return s;
  std::string r;
  out.toUTF8String(r);
  return r;
}

}  // namespace

bool sameText(const std::string& a, const std::string& b) {
  if (a == b) return true;
  // Unequal bytes can still be one text: composed and decomposed accents, singletons.
  if (ascii(a) && ascii(b)) return false;
  return nfc(a) == nfc(b);
}

bool argEqual(const OSCArg& a, const OSCArg& b) {
  if (a.index() != b.index()) return false;
  // Strings must leave here, as the variant's own == would compare them byte by byte.
  if (auto* s = std::get_if<std::string>(&a)) return sameText(*s, std::get<std::string>(b));
  return a == b;
}

bool OSCMessage::operator==(const OSCMessage& o) const {
  if (!sameText(address, o.address) || args.size() != o.args.size()) return false;
  for (size_t i = 0; i < args.size(); ++i)
    if (!argEqual(args[i], o.args[i])) return false;
  return true;
}

}  // namespace marovek

/*
 * Compiles the pattern with ICU on each call, searches the text for the first match and converts
 * its groups back to UTF-8.
 */
#include "tools/core/library/Match.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>

namespace marovek::Library {

std::optional<std::vector<std::string>> match(std::string_view text, std::string_view pattern) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexPattern> re(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), int32_t(pattern.size()))),
      UREGEX_CASE_INSENSITIVE, status));
  if (U_FAILURE(status) || !re) return std::nullopt;
  // The matcher refers to this string without copying it, so it must outlive the matcher.
  const icu::UnicodeString input =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
  std::unique_ptr<icu::RegexMatcher> m(re->matcher(input, status));
  if (U_FAILURE(status) || !m || !m->find()) return std::nullopt;
  std::vector<std::string> out;
  // groupCount() leaves out the whole match, hence the extra slot: "(a)(b)" yields three entries.
  const int32_t groups = m->groupCount();
  out.reserve(size_t(groups) + 1);
  for (int32_t g = 0; g <= groups; ++g) {
    UErrorCode gs = U_ZERO_ERROR;
    const icu::UnicodeString s = m->group(g, gs);
    std::string utf8;
    if (U_SUCCESS(gs)) s.toUTF8String(utf8);
    out.push_back(std::move(utf8));
  }
  return out;
}

}  // namespace marovek::Library

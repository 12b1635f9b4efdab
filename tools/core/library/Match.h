#pragma once
// Case-insensitive regular-expression matching in ICU syntax.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marovek::Library {

// The first match of pattern in text: the whole match, then each capture group (empty when the
// group took no part). Nothing when there is no match or the pattern does not compile.
std::optional<std::vector<std::string>> match(std::string_view text, std::string_view pattern);

}  // namespace marovek::Library

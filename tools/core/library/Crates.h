#pragma once
// The crate panel built from Serato's files: crate and smart-crate files and the panel order
// file "neworder.pref".
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/library/FileCrate.h"

namespace marovek::Library {

// Panel entries in display order, each directly followed by its sub-entries.
std::vector<FileCrate> crates();

// The panel from already-read inputs: the neworder.pref bytes, the crate ids and smart names in
// listing order, and whether the panel is sorted alphabetically.
std::vector<FileCrate> cratePanel(std::string_view neworder,
                                  const std::vector<std::string>& crateIds,
                                  const std::vector<std::string>& smartNames, bool alphabetical);

// The "[crate]" lines of neworder.pref, in file order.
std::vector<std::string> orderNames(std::string_view neworder);

// Turns every "␛␛" + two hexadecimal digits back into the character of that code (U+0000-U+00FF).
std::string unescapeName(std::string_view text);

// The "%%" components of an id, and the display name of an id (last component, unescaped,
// without "smart:").
std::vector<std::string_view> components(std::string_view id);
std::string displayName(std::string_view id);

// True when id + suffix is one plain file name, so that it stays inside its folder.
bool isFileName(std::string_view id);

}  // namespace marovek::Library

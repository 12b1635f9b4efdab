// The trusted devices: device id → entry ("added", "name", "seen", "key" and whatever else
// the file held), kept sorted so the file is written with sorted keys.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shared/JS.h"

namespace marovek::link {

using Entry = std::map<std::string, JS>;
using TrustedMap = std::map<std::string, Entry>;

// The devices of a devices.json text; empty unless it is an object whose every value is an
// object.
TrustedMap parseTrusted(std::string_view text);
// The file's text: indented, every object's keys in sorted order.
std::string trustedText(const TrustedMap& trusted);
// A copy of a value with every object's keys sorted (a later duplicate wins).
JS sortedKeys(const JS& value);

}  // namespace marovek::link

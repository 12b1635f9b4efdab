// The trusted devices: device id → entry ("added", "name", "seen", "key" and whatever else
// the file held), kept sorted so the file is written with sorted keys.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/JS.h"

namespace marovek::link {

using Entry = std::map<std::string, JS>;
using TrustedMap = std::map<std::string, Entry>;

// What a devices.json text holds: the devices whose entry is an object, and what could not be
// taken from it. A text that is not a JSON object gives no devices and `whole` false; an entry
// of another type is left out and named in `bad`.
struct TrustedRead {
  TrustedMap devices;
  bool whole = true;
  std::vector<std::string> bad;  // ids whose entry is not an object
};
TrustedRead readTrusted(std::string_view text);
// The devices of a JSON object whose entries are objects (those of other types are left out).
TrustedMap trustedOf(const JS& value);
// Only the devices of readTrusted().
TrustedMap parseTrusted(std::string_view text);
// The file's text: indented, every object's keys in sorted order.
std::string trustedText(const TrustedMap& trusted);
// A copy of a value with every object's keys sorted (a later duplicate wins).
JS sortedKeys(const JS& value);

}  // namespace marovek::link

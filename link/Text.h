// The small text functions of pairing and device names: hex texts, random texts, time
// stamps, address canonical forms and the cutting and cleaning of names.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "shared/ControlChars.h"

namespace marovek::link {

// Every byte as two lowercase hex digits.
std::string hex(std::string_view bytes);
// n bytes of the secure generator as hex (2n characters).
std::string randomHex(size_t n);
// The bytes of a hex text (either case); none for an odd length or a pair that does not read.
std::optional<std::string> unhex(std::string_view text);
// A device key or proof: exactly 64 hex digits (32 bytes).
bool isKey(std::string_view text);
// The time now as 2025-03-14T21:07:09.123Z (UTC, milliseconds).
std::string iso();
std::string iso(double wallMs);
// The canonical form of an IP address text, so that addresses from different sources compare.
std::string normIp(std::string_view text);

// The first n user-perceived characters of a UTF-8 text.
std::string cutChars(std::string_view text, size_t n);
// The longest start of the text, in whole user-perceived characters, of at most n bytes.
std::string cutBytes(std::string_view text, size_t n);

// The Bonjour instance name for a computer name: at most 63 bytes, never splitting a
// character.
std::string serviceName(std::string_view macName);
// The computer name: PRETTY_HOSTNAME of the machine-info file, else the host name with every
// ".local" removed.
std::string computerName(const std::string& machineInfo = "/etc/machine-info");
// PRETTY_HOSTNAME of a machine-info text (shell-style quoting undone), or none.
std::optional<std::string> prettyHostname(std::string_view machineInfo);

}  // namespace marovek::link

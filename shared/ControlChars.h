#pragma once

#include <string>
#include <string_view>

namespace marovek {

// Valid UTF-8 without C0 controls, DEL and C1 controls: a text from outside (a phone, a
// settings file) that reaches a log line or the state must not carry line ends or terminal
// controls.
std::string stripControls(std::string_view text);
bool hasControls(std::string_view text);

}  // namespace marovek

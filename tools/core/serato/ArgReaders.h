#pragma once

#include <string>

#include "tools/core/serato/OSCMessage.h"

namespace marovek {

// Tolerant readers of an argument that may be absent (nullptr) or of any type.

// int and float as they are; a text trimmed of white space and parsed whole as a C-locale
// number (empty gives 0); NaN for anything else, a blob or nothing.
double jsNumber(const OSCArg* a);
// jsNumber with every non-finite result as 0, so that no NaN or infinity from Serato is
// stored where the phone or the status reply would read it.
double num0(const OSCArg* a);
// An int in decimal, a float as JSON writes it, a text as is; "" for a blob or nothing.
std::string jsString(const OSCArg* a);
// The number 1 exactly.
bool isOne(const OSCArg* a);
// A non-zero number (NaN is false), a non-empty text, any blob.
bool truthy(const OSCArg* a);

// Argument i of m, or nullptr past the end.
inline const OSCArg* argAt(const OSCMessage& m, size_t i) {
  return i < m.args.size() ? &m.args[i] : nullptr;
}

}  // namespace marovek

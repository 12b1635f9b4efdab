// Readers of JSON values in channel messages: each takes a value found under a key or in an
// array (nullptr when missing) and gives nothing when the value has the wrong shape.
// Booleans read as the numbers 1 and 0.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "shared/JS.h"

namespace marovek {

const JS::Array* jarr(const JS* v);
const JS::Object* jdict(const JS* v);
std::optional<double> jnum(const JS* v);
// Truncated toward zero; nothing for a value that is not finite or beyond 64 bits.
std::optional<int64_t> jint(const JS* v);
bool jtruthy(const JS* v);
// MIDI messages: every array element of v gives one message of its numeric elements, each
// clamped to 0...255; elements that are not arrays give none.
std::vector<std::vector<uint8_t>> jmsgs(const JS* v);

}  // namespace marovek

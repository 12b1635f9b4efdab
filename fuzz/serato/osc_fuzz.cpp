// OSC packet decoding on arbitrary bytes: it must never crash, and every message it yields
// must come back unchanged from encoding and decoding again.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "tools/core/serato/OSC.h"

using marovek::OSC;
using marovek::OSCMessage;

static void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "osc fuzz: %s\n", what);
    std::abort();
  }
}

// Exact sameness, NaN included (the equality of messages never holds for NaN).
static bool identical(const OSCMessage& a, const OSCMessage& b) {
  if (a.address != b.address || a.args.size() != b.args.size()) return false;
  for (size_t i = 0; i < a.args.size(); ++i) {
    if (a.args[i].index() != b.args[i].index()) return false;
    if (auto* f = std::get_if<float>(&a.args[i])) {
      float g = std::get<float>(b.args[i]);
      if (std::memcmp(f, &g, 4) != 0) return false;
    } else if (a.args[i] != b.args[i]) {
      return false;
    }
  }
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<OSCMessage> msgs;
  try {
    msgs = OSC::decodePacket(bytes);
  } catch (const OSC::Malformed& e) {
    check(!e.why.empty(), "empty error text");
    return 0;
  }
  for (const auto& m : msgs) {
    std::string wire = OSC::encode(m);
    check(wire.size() % 4 == 0, "encoding not a multiple of four bytes");
    OSCMessage again = OSC::decode(wire);
    check(identical(again, m), "message changed by encoding and decoding");
    check(OSC::encode(again) == wire, "encoding is not a fixed point");
  }
  return 0;
}

// The frame reader fed the same stream whole and in random chunks: chunking must not change
// the messages, and neither run may crash. The first four bytes seed the chunk sizes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "tools/core/serato/FrameReader.h"

using marovek::FrameReader;
using marovek::OSC;
using marovek::OSCMessage;

static void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "frames fuzz: %s\n", what);
    std::abort();
  }
}

static std::vector<std::string> wires(const std::vector<OSCMessage>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(OSC::encode(m));
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t seed;
  std::memcpy(&seed, data, 4);
  std::string_view stream(reinterpret_cast<const char*>(data) + 4, size - 4);

  bool wholeFailed = false;
  std::vector<OSCMessage> whole;
  try {
    FrameReader r;
    whole = r.push(stream);
  } catch (const OSC::Malformed&) {
    wholeFailed = true;
  }

  bool chunkFailed = false;
  std::vector<OSCMessage> chunked;
  FrameReader r;
  try {
    for (size_t at = 0; at < stream.size();) {
      seed = seed * 1664525u + 1013904223u;
      size_t n = 1 + (seed >> 24) % 64;
      if (seed & 1) n = 1 + (seed >> 8) % 4;  // many tiny reads split sentinels often
      n = std::min(n, stream.size() - at);
      for (auto& m : r.push(stream.substr(at, n))) chunked.push_back(std::move(m));
      at += n;
    }
  } catch (const OSC::Malformed&) {
    chunkFailed = true;
  }
  check(wholeFailed == chunkFailed, "chunking changed whether the stream fails");
  if (!wholeFailed) check(wires(whole) == wires(chunked), "chunking changed the messages");
  check(r.buffered() <= stream.size(), "buffer larger than the stream");
  return 0;
}

// The watcher's command words on arbitrary datagrams: never a crash, and every command that
// reads as one keeps its arguments inside their ranges.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/libwatch/Command.h"

using marovek::Command;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = Command::parse(text);
  if (!c) return 0;
  if (c->kind == Command::Kind::Quit && text != "quit") std::abort();
  if ((c->kind == Command::Kind::Scroll || c->kind == Command::Kind::ScrollW) &&
      (c->n < INT32_MIN || c->n > INT32_MAX))
    std::abort();
  return 0;
}

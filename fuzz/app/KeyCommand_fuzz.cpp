// Keystroke-channel datagrams come from any local sender.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/app/KeyCommand.h"

// Parses the bytes as one datagram and aborts if an accepted command breaks its limits; a refusal
// passes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto c = marovek::app::KeyCommand::parse(in);
  if (!c) return 0;
  if (c->times < 1 || c->times > marovek::app::KeyCommand::MAX_PRESSES) std::abort();
  // Only Find must carry text, and never more bytes than the whole input had.
  if (c->kind == marovek::app::KeyCommand::Kind::Find && (c->text.empty() || c->text.size() > size))
    std::abort();
  return 0;
}

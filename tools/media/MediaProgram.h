#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "shared/JS.h"

namespace marovek {

// MAROVEK Media: one request from the command line, or requests over the parent's channel.
struct MediaProgram {
  static constexpr const char* USAGE =
      "запускает помощник (канал IPC); проверка: MAROVEK Media tags <файл>";

  // Test mode when the arguments hold an op and a file: prints one reply line and gives the
  // exit status; nothing when the channel mode should run instead.
  static std::optional<int> testMode(const std::vector<std::string>& args, std::FILE* out);
  // Serves the channel named by NODE_CHANNEL_FD for the rest of the process; without a usable
  // one prints the usage line and returns 2.
  static int channelMode(std::FILE* out);

  // A reply that JSON can carry, so every request gets its line: a result holding a number
  // that is not finite becomes the error "результат не записывается в JSON", and such an id
  // (a number past a double's range) is written as null, as the parent's own JSON gives it.
  static JS writable(JS reply);

  // Test mode prints objects with their members sorted by name.
  static JS sorted(const JS& value);
  // A whole-text decimal number in the C locale, or nothing.
  static std::optional<double> number(const std::string& text);
};

}  // namespace marovek

// Replies come from whatever answers on the core's local port.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/app/HttpClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using marovek::app::HttpReplyReader;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first byte picks where the bytes are split, as a socket would.
  size_t step = size ? 1 + data[0] % 64 : 1;
  HttpReplyReader reader;
  for (size_t at = 0; at < in.size() && reader.state() == HttpReplyReader::State::More; at += step)
    reader.feed(in.substr(at, step));
  reader.finish();
  if (reader.state() == HttpReplyReader::State::Done &&
      (reader.reply().body.size() > size || reader.reply().status < 100))
    std::abort();
  return 0;
}

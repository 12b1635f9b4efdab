// Request targets come straight from local HTTP clients.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/Url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto url = marovek::Url::parse(in);
  if (url) {
    // What parse accepted must decode the same way on its own.
    auto path = marovek::Url::percentDecode(url->rawPath());
    if (!path || *path != url->path()) std::abort();
    if (!url->hasQuery() && !url->queryItems().empty()) std::abort();
  }
  (void)marovek::Url::percentDecode(in);
  return 0;
}

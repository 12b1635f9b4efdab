// Request heads come from any local client of the HTTP API.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/core/process/HttpServer.h"

// Parses the bytes as a request head and aborts if an accepted head has an empty method, a capital
// ASCII letter in a header name or a body length above MAX_BODY. A refused head ends the run
// normally.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto req = marovek::HttpServer::parseHead(in);
  if (req) {
    if (req->method.empty()) std::abort();
    for (const auto& [name, value] : req->headers) {
      for (char c : name)
        if (c >= 'A' && c <= 'Z') std::abort();
      if (!value.empty() && (value.front() == ' ' || value.back() == '\t')) std::abort();
    }
    auto len = marovek::HttpServer::bodyLength(*req);
    if (len && *len > marovek::HttpServer::MAX_BODY) std::abort();
  }
  return 0;
}

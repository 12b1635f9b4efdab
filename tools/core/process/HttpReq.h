#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "shared/JS.h"

namespace marovek {

// One request of the local HTTP API, as the server parsed it.
struct HttpReq {
  std::string method;  // first word of the request line, case kept
  std::string path;    // percent-decoded; the raw target when it does not parse
  std::map<std::string, std::string> query;    // first value of a name wins
  std::map<std::string, std::string> headers;  // names lower-cased, values trimmed
  std::string body;

  // A query parameter, the empty text when absent.
  std::string param(const std::string& name) const {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
  }
};

// Answers one request: a status and an optional JSON body. Call it exactly once, from any
// queue; later calls are ignored.
using HttpReply = std::function<void(int status, std::optional<JS> body)>;

}  // namespace marovek

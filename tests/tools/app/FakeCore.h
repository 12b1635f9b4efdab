// The app tests' fake core: the shared fake of the core's local API (tests/peers/fake_core_api)
// with the shorthands the model and window tests use.
#pragma once

#include <string>
#include <vector>

#include "tests/peers/fake_core_api/FakeCoreApi.h"

namespace marovek::app {

class FakeCore : public test::FakeCoreApi {
 public:
  using FakeCoreApi::route;
  // Status 0: no HTTP reply at all (junk bytes, then the connection closes).
  void route(const std::string& path, int status, std::string body) {
    Answer a{status, std::move(body)};
    a.junk = status == 0;
    route(path, std::move(a));
  }
  // "METHOD target" and, after a space, the body when there is one; in arrival order.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const Request& r : FakeCoreApi::requests())
      out.push_back(r.method + " " + r.target + (r.body.empty() ? "" : " " + r.body));
    return out;
  }
  size_t count(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& r : requests()) n += r.rfind(prefix, 0) == 0;
    return n;
  }
};

}  // namespace marovek::app

// The phone's way to find a Mac: browses "_marovek._tcp" as the phone app does and resolves the
// announcement of one name to its port and TXT entries. Blocking, with a time limit, for tests.
//
//   auto found = fake::LinkBrowser::find("MAROVEK Remote · " + host, 15s);
//   if (found) phone.connect("127.0.0.1", found->port);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace marovek::fake {

class LinkBrowser {
 public:
  struct Found {
    std::string name, host;
    uint16_t port = 0;
    std::vector<std::string> txt;  // "key=value" entries in order
  };
  // The announcement of `name` once it is seen and resolved, or none within the limit.
  static std::optional<Found> find(const std::string& name, std::chrono::milliseconds limit,
                                   const std::string& type = "_marovek._tcp");
};

}  // namespace marovek::fake

/*
 * Screens local API requests by their headers and finds the handler for one by scanning a table in
 * order, first match first.
 */
#include "tools/core/process/Routes.h"

#include <cstdlib>
#include <utility>

namespace marovek {

bool Routes::fromBrowser(const HttpReq& req) {
  if (req.headers.count("origin") || req.headers.count("sec-fetch-site")) return true;
  auto it = req.headers.find("host");
  if (it == req.headers.end()) return true;
  return it->second != "127.0.0.1:47403" && it->second != "localhost:47403";
}

bool Routes::DEV() {
  static const bool dev =
      devFrom(std::getenv("MAROVEK_APP") != nullptr, std::getenv("MAROVEK_DEV") != nullptr);
  return dev;
}

void Routes::route(const std::vector<Route>& table, bool dev, const HttpReq& req, HttpReply reply) {
  for (const auto& r : table) {
    if (!r.run || (r.dev && !dev)) continue;
    // `reply` is moved only on a match, which also ends the loop, so it is still whole for the 404
    // below.
    if (r.method == req.method && r.path == req.path) return r.run(req, std::move(reply));
  }
  reply(404, std::nullopt);
}

}  // namespace marovek

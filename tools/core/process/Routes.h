#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/core/process/HttpReq.h"

namespace marovek {

// The request checks and the route matching of the local API.
class Routes {
 public:
  struct Route {
    std::string method;  // "GET" or "POST", compared exactly
    std::string path;    // compared exactly: no trailing slash, no case folding
    bool dev = false;    // only in development mode
    // Empty while the service behind the route is not part of the build: the row is then
    // passed over like a development row outside development mode.
    std::function<void(const HttpReq&, HttpReply)> run;
  };

  // True when the request must be refused with 403: it carries an Origin or Sec-Fetch-Site
  // header, or its Host is not exactly 127.0.0.1:47403 or localhost:47403.
  static bool fromBrowser(const HttpReq& req);
  // Development mode: on unless the app started us, where MAROVEK_DEV turns it on. Read from
  // the environment at first use and fixed for the life of the process.
  static bool DEV();
  static bool devFrom(bool appSet, bool devSet) { return !appSet || devSet; }
  // Runs the first row whose method and path match; 404 without a body when none does.
  static void route(const std::vector<Route>& table, bool dev, const HttpReq& req, HttpReply reply);
};

}  // namespace marovek

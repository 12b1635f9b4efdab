/*
 * Checks three static decisions of Routes: whether a request's headers mark it as coming from a
 * browser, whether development mode is on, and which table row answers a request. The first two
 * are plain input-to-result tables. For the third, a fresh route table is built for each case, its
 * handlers note their names in a vector, and the test compares that vector with the status and the
 * number of replies.
 */
#include "tools/core/process/Routes.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace marovek {
namespace {

TEST(Routes, FromBrowser) {
  struct Case {
    std::map<std::string, std::string> headers;
    bool refused;
  };
  // The mere presence of origin or sec-fetch-site refuses a request, even with an empty value; the
  // host must match one of two spellings exactly, port and letter case included.
  const std::vector<Case> cases = {
      {{{"host", "127.0.0.1:47403"}}, false},
      {{{"host", "localhost:47403"}}, false},
      {{{"host", "localhost:47403"}, {"origin", "null"}}, true},
      {{{"host", "localhost:47403"}, {"origin", ""}}, true},
      {{{"host", "127.0.0.1:47403"}, {"sec-fetch-site", "none"}}, true},
      {{{"host", "127.0.0.1"}}, true},
      {{{"host", "LOCALHOST:47403"}}, true},
      {{{"host", "127.0.0.1:474030"}}, true},
      {{{"host", "x127.0.0.1:47403"}}, true},
      {{{"host", "evil.example:47403"}}, true},
      {{{"host", ""}}, true},
      {{}, true},
  };
  for (const auto& c : cases) {
    HttpReq req;
    req.headers = c.headers;
    std::string shown;
    for (const auto& [k, v] : c.headers) shown += k + "=" + v + " ";
    EXPECT_EQ(Routes::fromBrowser(req), c.refused) << shown;
  }
}

TEST(Routes, DevelopmentMode) {
  // Of the four combinations, only true with false gives false.
  EXPECT_TRUE(Routes::devFrom(false, false));
  EXPECT_TRUE(Routes::devFrom(false, true));
  EXPECT_FALSE(Routes::devFrom(true, false));
  EXPECT_TRUE(Routes::devFrom(true, true));
}

// A table whose rows record that they ran; "todo" stands for a service not built yet.
std::vector<Routes::Route> table(std::vector<std::string>& ran) {
  // The handlers keep a reference to `ran`, so the vector must outlive the table; `name` is copied
  // because it ends with this call.
  auto row = [&ran](std::string method, std::string path, bool dev, std::string name,
                    bool built = true) {
    Routes::Route r{std::move(method), std::move(path), dev, {}};
    if (built)
      r.run = [&ran, name](const HttpReq&, HttpReply reply) {
        ran.push_back(name);
        reply(200, std::nullopt);
      };
    return r;
  };
  // Order matters: in development mode GET /feed stops at "feed-dev", otherwise that row is
  // skipped and "feed-fallback" runs.
  return {
      row("GET", "/a", false, "a"),
      row("GET", "/a", false, "a-again"),
      row("GET", "/feed", true, "feed-dev"),
      row("GET", "/feed", false, "feed-fallback"),
      row("POST", "/todo", false, "todo", false),
      row("POST", "/todo", false, "todo-later"),
      row("POST", "/b", false, "b"),
  };
}

TEST(Routes, FirstMatchingRowRunsElse404) {
  struct Case {
    std::string method, path;
    bool dev;
    std::string ran;  // empty: 404
  };
  const std::vector<Case> cases = {
      {"GET", "/a", false, "a"},
      {"get", "/a", false, ""},
      {"GET", "/a/", false, ""},
      {"GET", "/A", false, ""},
      {"POST", "/a", false, ""},
      {"GET", "/b", false, ""},
      {"POST", "/b", false, "b"},
      {"GET", "/feed", true, "feed-dev"},
      {"GET", "/feed", false, "feed-fallback"},
      {"POST", "/todo", true, "todo-later"},
      {"GET", "/nowhere", true, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ran;
    auto rows = table(ran);
    HttpReq req;
    req.method = c.method;
    req.path = c.path;
    int status = 0;
    int calls = 0;
    // The checks below read these locals straight after the call, so the reply has to come before
    // route returns.
    Routes::route(rows, c.dev, req, [&](int s, std::optional<HttpBody> body) {
      status = s;
      ++calls;
      EXPECT_FALSE(body);
    });
    EXPECT_EQ(calls, 1) << c.method << " " << c.path;
    EXPECT_EQ(status, c.ran.empty() ? 404 : 200) << c.method << " " << c.path;
    // Comparing the whole list also catches a second handler running, such as "a-again" after "a".
    EXPECT_EQ(ran, c.ran.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.ran})
        << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace marovek

// What the end-to-end tests of the core's saves share: its HTTP API read as compact JSON, its
// start and stop, and the files they lay down.
#pragma once

#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "shared/Base64.h"
#include "shared/JS.h"
#include "tests/tools/core/program/CoreRun.h"

namespace marovek::test {

inline void spit(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Percent-encodes every byte but the unreserved ones (the API reads "+" as itself).
inline std::string encoded(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The reply's status and body as compact JSON text ("-" when it is none).
inline std::string call(const std::string& method, const std::string& target,
                        const std::string& body = "") {
  auto [status, text] = api(method, target, body);
  auto js = JS::parse(text);
  return std::to_string(status) + " " + (js ? js->text() : "-");
}

inline std::string member(const std::string& method, const std::string& target, const char* key) {
  auto js = JS::parse(api(method, target).second);
  const JS* m = js ? (*js)[key] : nullptr;
  return m ? m->text() : "-";
}

inline std::string presetFiles() {
  auto js = JS::parse(api("GET", "/presets").second);
  const JS* list = js ? (*js)["presets"] : nullptr;
  if (!list || !list->array()) return "-";
  std::string out;
  for (const JS& p : *list->array()) out += p["file"]->text() + " ";
  return out;
}

inline bool started(CoreRun& run) { return run.waitListening(47403, START_LIMIT); }

inline bool stop(CoreRun& run) {
  ::kill(run.pid, SIGTERM);
  return run.wait(std::chrono::seconds(30)).has_value();
}

// The EQ profiles come with the MIDI side, which joins once the MIDI server has answered.
inline bool eqJoined() {
  return waitUntil(
      [] {
        auto eq = JS::parse(api("GET", "/eq").second);
        return eq && eq->object();
      },
      std::chrono::seconds(60));
}

// A step-pattern edit as the phone sends it (development route): pattern i with these steps.
inline std::string patternEdit(int i, const std::string& steps) {
  const std::string edit = R"({"i":)" + std::to_string(i) + R"(,"s":")" + steps + R"(","l":16})";
  std::string hex = "7D4B5120";
  for (unsigned char c : Base64::encode(edit)) {
    char h[3];
    std::snprintf(h, sizeof h, "%02X", c);
    hex += h;
  }
  return hex;
}

}  // namespace marovek::test

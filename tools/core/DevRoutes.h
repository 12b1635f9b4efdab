#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tools/core/process/HttpReq.h"

namespace marovek {

class Core;

// Routes that exist only in development mode: they drive Serato's control interface, the
// Bridge, the phone commands and the step sequencer without a phone. Main queue only.
class DevRoutes {
 public:
  static void aci(Core& core, const HttpReq& req, HttpReply reply);
  static void midi(Core& core, const HttpReq& req, HttpReply reply);
  static void feed(Core& core, const HttpReq& req, HttpReply reply);
  static void phoneknob(Core& core, const HttpReq& req, HttpReply reply);
  static void libstate(Core& core, const HttpReq& req, HttpReply reply);
  static void sortset(Core& core, const HttpReq& req, HttpReply reply);
  static void seek(Core& core, const HttpReq& req, HttpReply reply);
  static void seq(Core& core, const HttpReq& req, HttpReply reply);
  static void phone(Core& core, const HttpReq& req, HttpReply reply);

  // The hex digits of a text taken two by two; a last single digit is dropped.
  static std::vector<uint8_t> hexBytes(std::string_view text);
  // A whole text read as a decimal number; nothing when it is not one.
  static std::optional<double> number(std::string_view text);
};

}  // namespace marovek

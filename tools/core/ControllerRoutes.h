#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "shared/JS.h"
#include "tools/core/process/HttpReq.h"

namespace marovek {

class Core;

// The local API of the controller windows: the registry, learning, maps and roles (saved in
// the support folder and sent to the Bridge), and the EQ routes. Main queue only.
class ControllerRoutes {
 public:
  // Controller names longer than this are cut, for maps and learning.
  static constexpr size_t NAME_CHARS = 100;
  // A controller name given a role is cut shorter. The roles file holds only names cut here
  // (nothing else writes it), so no stored name relies on the longer cut.
  static constexpr size_t ROLE_NAME_CHARS = 64;
  // Learning ends at the first poll this long after the previous sign of life.
  static constexpr double LEARN_IDLE_MS = 60000;

  static void list(Core& core, const HttpReq& req, HttpReply reply);
  static void events(Core& core, const HttpReq& req, HttpReply reply);
  static void learn(Core& core, const HttpReq& req, HttpReply reply);
  static void map(Core& core, const HttpReq& req, HttpReply reply);
  static void role(Core& core, const HttpReq& req, HttpReply reply);
  static void eq(Core& core, const HttpReq& req, HttpReply reply);
  static void eqLearn(Core& core, const HttpReq& req, HttpReply reply);
  static void eqForget(Core& core, const HttpReq& req, HttpReply reply);

  // A submitted map reduced to valid bindings and an optional keyboard channel.
  static JS cleanMap(const JS& v);
  // The first n characters of a text; a character's combining marks stay with it.
  static std::string cut(std::string_view text, size_t n);
};

}  // namespace marovek

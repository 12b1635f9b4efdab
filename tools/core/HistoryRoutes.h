#pragma once

#include <memory>

#include "tools/core/process/HttpReq.h"

namespace marovek {

class Core;
class TimerSource;

// The core's side of the played-track history: the 5 s tick that counts each deck's play and
// adds its track once it has played 15 s, and the local API's history routes. Main queue only.
class HistoryRoutes {
 public:
  // One tick: every deck playing a file counts 5 s more; on reaching 15 s its track is added
  // once; the library's played marks get every counted tick.
  static void tick(Core& core);
  // The tick as a timer on the main queue, first firing 5 s from now, then every 5 s.
  static std::shared_ptr<TimerSource> startTick(Core& core);

  // GET /history: the days, or with "day" the rows of that day (answered later, made on a
  // queue of their own).
  static void list(Core& core, const HttpReq& req, HttpReply reply);
  // POST /history/crate: a day exported as a Serato crate.
  static void crate(Core& core, const HttpReq& req, HttpReply reply);
};

}  // namespace marovek

#include "tools/core/HistoryRoutes.h"

#include <chrono>
#include <string>
#include <utility>

#include "platform/Queue.h"
#include "platform/TimerSource.h"
#include "tools/core/Core.h"
#include "tools/core/host/History.h"
#include "tools/core/host/SeratoHost.h"

namespace marovek {

void HistoryRoutes::tick(Core& core) {
  for (int i = 0; i < DECKS; ++i) {
    Deck& d = *core.decks[static_cast<size_t>(i)];
    if (d.play == 0 || d.file.empty()) continue;  // NaN counts as playing
    d.histSecs += 5;
    if (d.histSecs >= 15 && !d.histDone) {
      d.histDone = true;
      History::add(i, d, core.log);
    }
    if (core.playedTick) core.playedTick(i, d);
  }
}

std::shared_ptr<TimerSource> HistoryRoutes::startTick(Core& core) {
  std::weak_ptr<Core> weak = core.weak_from_this();
  auto timer = TimerSource::make(Queue::main(), [weak] {
    if (auto self = weak.lock()) tick(*self);
  });
  timer->schedule(std::chrono::seconds(5), std::chrono::seconds(5));
  timer->resume();
  return timer;
}

void HistoryRoutes::list(Core&, const HttpReq& req, HttpReply reply) {
  if (!req.query.contains("day")) {
    JS::Array days;
    for (std::string& d : History::days()) days.emplace_back(std::move(d));
    return reply(200, JS(JS::Object{{"dir", History::DIR()},
                                    {"days", JS(std::move(days))},
                                    {"today", History::day()}}));
  }
  const std::string day = req.param("day");
  JS::Array tracks;
  if (History::isDay(day)) {
    const History::Rows rows = History::read(day);
    const auto names = rows.names();
    tracks.reserve(rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
      JS::Object row;
      row.reserve(names.size());
      for (size_t c = 0; c < names.size(); ++c) row.emplace_back(names[c], JS(rows.value(r, c)));
      tracks.emplace_back(std::move(row));
    }
  }
  reply(200, JS(JS::Object{{"day", day}, {"tracks", JS(std::move(tracks))}}));
}

void HistoryRoutes::crate(Core& core, const HttpReq& req, HttpReply reply) {
  const std::string day = req.param("day");
  if (!History::isDay(day)) return reply(400, std::nullopt);
  const bool running = core.host ? core.host->wasRunning : false;
  reply(200, History::crate(day, running, core.log));
}

}  // namespace marovek

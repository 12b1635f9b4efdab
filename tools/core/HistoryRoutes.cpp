#include "tools/core/HistoryRoutes.h"

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Queue.h"
#include "platform/TimerSource.h"
#include "tools/core/Core.h"
#include "tools/core/host/History.h"
#include "tools/core/host/SeratoHost.h"

namespace marovek {

void HistoryRoutes::tick(Core& core) {
  History::retry(core.log);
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

namespace {

// The reply of GET /history?day=, as JSON text; a day whose file could not be read says so.
std::string dayText(const std::string& day, std::optional<std::string> bytes,
                    const std::string& error = {}) {
  JS::Array tracks;
  if (bytes) {
    const History::Rows rows = History::parse(std::move(*bytes));
    const auto names = rows.names();
    tracks.reserve(rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
      JS::Object row;
      row.reserve(names.size());
      for (size_t c = 0; c < names.size(); ++c) row.emplace_back(names[c], JS(rows.value(r, c)));
      tracks.emplace_back(std::move(row));
    }
  }
  JS::Object out{{"day", day}, {"tracks", JS(std::move(tracks))}};
  if (!error.empty()) {
    out.emplace_back("ok", false);
    out.emplace_back("error", error);
  }
  return JS(std::move(out)).text();
}

// A day's reply is made on a queue of its own: a big day takes long to parse and write out,
// and the app's status must not wait behind it on the main queue. It is made once for each
// version of the day's file and kept while there is room, so asking again costs a look at the
// file. The requests that come while a day is being made wait for the next making, which looks
// at the file when it starts: none gets rows older than its request, and a flood of them
// costs one making at a time. Main queue only; never destroyed, as the queue's last work may
// come after the core.
struct DayReplies {
  // The texts kept, in all: a night's history is some tens of kilobytes.
  static constexpr size_t KEPT_BYTES = 32 << 20;

  // What tells one version of a file from another; `size` -1 when there is no file.
  struct Version {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    int64_t mtimeNs = 0;
    bool operator==(const Version&) const = default;
  };
  struct Day {
    bool making = false;
    std::vector<HttpReply> next;
    std::optional<Version> version;  // of `body`
    std::optional<HttpBody> body;
    uint64_t used = 0;
  };
  std::shared_ptr<Queue> queue = Queue::serial("history days");
  std::map<std::string, Day> days;
  size_t keptBytes = 0;
  uint64_t uses = 0;

  static Version versionOf(const std::string& day) {
    Version v;
    struct stat st {};
    if (::stat(History::dayPath(day).c_str(), &st) != 0) return v;
    v = {st.st_dev, st.st_ino, st.st_size,
         int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    return v;
  }

  void ask(const std::string& day, HttpReply reply) {
    Day& d = days[day];
    d.used = ++uses;
    if (!d.making && d.body && d.version == versionOf(day)) return reply(200, *d.body);
    d.next.push_back(std::move(reply));
    if (!d.making) make(day, d);
  }
  void make(const std::string& day, Day& d) {
    d.making = true;
    auto replies = std::make_shared<std::vector<HttpReply>>(std::move(d.next));
    d.next.clear();
    // Looked at before the read, so that a change meanwhile is seen as one at the next ask;
    // read here, in order with the rows the tick adds.
    const Version version = versionOf(day);
    std::string error;
    auto bytes = History::readBytes(day, &error);
    queue->async([this, day, version, bytes = std::move(bytes), error, replies]() mutable {
      const HttpBody body = HttpBody::written(dayText(day, std::move(bytes), error));
      Queue::main().async([this, day, version, body, replies] {
        for (auto& reply : *replies) reply(200, body);
        days[day].making = false;
        keep(day, version, body);
        if (auto it = days.find(day); it != days.end() && !it->second.next.empty())
          make(day, it->second);
      });
    });
  }
  // Keeps the day's text while there is room (a day without a file is not kept), letting go
  // of the least recently asked ones.
  void keep(const std::string& day, const Version& version, const HttpBody& body) {
    Day& d = days[day];
    forget(d);
    if (version.size >= 0) {
      d.version = version;
      d.body = body;
      keptBytes += cost(body);
    }
    while (keptBytes > KEPT_BYTES) {
      Day* oldest = nullptr;
      for (auto& [_, e] : days)
        if (e.body && (!oldest || e.used < oldest->used)) oldest = &e;
      forget(*oldest);
    }
    std::erase_if(days, [](const auto& e) {
      return !e.second.body && !e.second.making && e.second.next.empty();
    });
  }
  void forget(Day& d) {
    if (d.body) keptBytes -= cost(*d.body);
    d.body.reset();
    d.version.reset();
  }
  // A kept day's share of the room: its text and what keeping it takes besides.
  static size_t cost(const HttpBody& body) { return body.shared()->size() + 256; }
};

DayReplies& dayReplies() {
  static auto* replies = new DayReplies;
  return *replies;
}

}  // namespace

void HistoryRoutes::list(Core&, const HttpReq& req, HttpReply reply) {
  if (!req.query.contains("day")) {
    JS::Array days;
    for (std::string& d : History::days()) days.emplace_back(std::move(d));
    return reply(200, JS(JS::Object{{"dir", History::DIR()},
                                    {"days", JS(std::move(days))},
                                    {"today", History::day()}}));
  }
  const std::string day = req.param("day");
  if (!History::isDay(day)) return reply(200, HttpBody::written(dayText(day, std::nullopt)));
  dayReplies().ask(day, std::move(reply));
}

void HistoryRoutes::crate(Core& core, const HttpReq& req, HttpReply reply) {
  const std::string day = req.param("day");
  if (!History::isDay(day)) return reply(400, std::nullopt);
  const bool running = core.host ? core.host->wasRunning : false;
  reply(200, History::crate(day, running, core.log));
}

}  // namespace marovek

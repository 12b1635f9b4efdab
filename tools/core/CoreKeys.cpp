// Track keys and note detection: both read files on the media queue, a few at a time, and
// answer on the main queue.
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/Queue.h"
#include "tools/core/Core.h"
#include "tools/core/JobGate.h"
#include "tools/core/Wifi.h"
#include "tools/core/phone/Media.h"

namespace marovek {

namespace {

using namespace std::chrono_literals;

// The longest a trackKey caller waits once its read was accepted; the read itself is not
// cancelled.
constexpr auto KEY_LIMIT = 3s;
// File reads on the media queue at once, and requests allowed to wait for one; more are
// refused rather than queued without end.
constexpr int MEDIA_JOBS = 4;
// Counted for each gate separately, as keys and detection have one each.
constexpr size_t MEDIA_WAITING = 256;
// Paths whose key is remembered; the oldest are forgotten beyond this.
constexpr size_t KEY_CACHE_MAX = 10000;

// Makes the gate on first use and stores it in the caller's member, so keyGate and detectGate each
// keep their own limits.
std::shared_ptr<JobGate>& gate(std::shared_ptr<JobGate>& g) {
  if (!g) g = JobGate::make(MEDIA_JOBS, MEDIA_WAITING);
  return g;
}

// A decimal query number as an integer; 0 when it is absent, not a number, not finite or out
// of the 64-bit range.
int64_t intParam(const std::string& s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text such as 3x, and 9.2e18 lies just under the 64-bit limit,
  // so the cast below is always defined. A fraction is cut: 3.9 gives 3.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v) ||
      std::fabs(v) >= 9.2e18)
    return 0;
  return static_cast<int64_t>(v);
}

// Without a result the reply still has note and top, plus a reason that tells a missing cue from a
// failed detection.
JS detectReply(const std::optional<JS>& r, bool hadCue) {
  if (!r)
    return JS(JS::Object{
        {"note", JS()}, {"top", JS(JS::Array{})}, {"reason", hadCue ? "failed" : "no-cue"}});
  auto member = [&](const char* k) {
    const JS* v = (*r)[k];
    return v ? Wifi::toJS(*v) : JS();
  };
  return JS(JS::Object{{"note", member("note")},
                       {"confidence", member("confidence")},
                       {"top", Wifi::toJSTop((*r)["top"])}});
}

}  // namespace

// Calls done once with the key, or with an empty string when none was found, the read was refused
// or time ran out. A remembered or refused path is answered before this returns, so a caller must
// be ready for that.
void Core::trackKey(const std::string& file, std::function<void(const std::string&)> done) {
  if (auto it = keyCache.find(file); it != keyCache.end()) return done(it->second);
  // The empty entry goes in before the read starts, so a second call for the same path is answered
  // with it at once and starts no second read.
  keyCache.emplace(file, std::string());
  keyOrder.push_back(file);
  // The cache and the order list hold the same paths; the 10001st pushes out the one added first.
  while (keyCache.size() > KEY_CACHE_MAX && !keyOrder.empty()) {
    keyCache.erase(keyOrder.front());
    keyOrder.pop_front();
  }

  // Shared by the read's end and the time limit. Both run on the main queue, so the first to
  // arrive answers and the other sees the flag.
  auto answered = std::make_shared<bool>(false);
  auto finish = std::make_shared<std::function<void(const std::string&)>>(std::move(done));
  std::weak_ptr<Core> weak = weak_from_this();
  std::shared_ptr<Queue> mediaQueue = media;
  const bool taken = gate(keyGate)->submit([=](std::function<void()> release) {
    mediaQueue->async([=] {
      std::string key;
      try {
        // A missing tag and a read that throws both end as an empty key.
        key = Media::current()->fileData(file).tags.key.value_or("");
      } catch (const std::exception&) {
      }
      Queue::main().async([=] {
        // Comes before any return, or the gate would lose a slot for good.
        release();
        if (auto self = weak.lock())
          // Only while the path is still remembered: a forgotten one is read afresh.
          if (auto it = self->keyCache.find(file); it != self->keyCache.end()) it->second = key;
        if (*answered) return;
        *answered = true;
        (*finish)(key);
      });
    });
  });
  // The time limit is not armed on this path, so the answer given here is the only one.
  if (!taken) {
    // Too busy: forget the path so that a later call reads it.
    if (keyCache.erase(file)) std::erase(keyOrder, file);
    *answered = true;
    return (*finish)(std::string());
  }
  // If the read is late, the caller gets what the cache holds, and the key is still stored for
  // later calls when it arrives.
  Queue::main().asyncAfter(KEY_LIMIT, [=] {
    if (*answered) return;
    *answered = true;
    std::string key;
    if (auto self = weak.lock())
      if (auto it = self->keyCache.find(file); it != self->keyCache.end()) key = it->second;
    (*finish)(key);
  });
}

void Core::routeKey(const HttpReq& req, HttpReply reply) {
  const std::string file = req.param("file");
  // Only absolute paths are accepted.
  if (!file.starts_with("/")) return reply(400, std::nullopt);
  trackKey(file, [reply](const std::string& key) { reply(200, JS(JS::Object{{"key", key}})); });
}

void Core::routeDetect(const HttpReq& req, HttpReply reply) {
  const std::string file = req.param("file");
  // The mask keeps the cue in 0..7: 9 becomes 1, and an absent value is cue 0.
  const int cue = static_cast<int>(intParam(req.param("cue")) & 7);
  // An unknown or missing focus falls back to the first one.
  std::string focus(FOCI[0]);
  for (auto f : FOCI)
    if (req.param("focus") == f) focus = f;
  if (!file.starts_with("/")) return reply(400, std::nullopt);

  // A deck that has the file loaded is asked first. This happens before the job is queued, so the
  // job itself touches no deck.
  std::optional<double> cueTime;
  for (const auto& d : decks)
    if (d->file == file) {
      cueTime = d->cueSec(cue);
      break;
    }

  std::shared_ptr<Queue> mediaQueue = media;
  const bool taken = gate(detectGate)->submit([=](std::function<void()> release) {
    mediaQueue->async([=] {
      auto media = Media::current();
      std::optional<double> at = cueTime;
      std::optional<JS> result;
      try {
        // Otherwise the cue is looked up in the file, where positions are in milliseconds.
        if (!at)
          for (const auto& c : media->fileData(file).cues)
            if (c.index == cue) {
              at = static_cast<double>(c.position) / 1000;
              break;
            }
        if (at) result = media->detectNote(file, *at, focus);
      } catch (const std::exception&) {
        // If the time was already found, the reply says failed; if reading the cues threw, it is
        // still empty and the reply says no-cue.
        result.reset();
      }
      Queue::main().async([=] {
        release();
        reply(200, detectReply(result, at.has_value()));
      });
    });
  });
  // Passing true makes the reason failed, as a full gate says nothing about the cue.
  if (!taken) reply(200, detectReply(std::nullopt, true));
}

// Detects the note at a hot cue and leaves the outcome on the deck for its next state message. All
// three arguments are used as indices without a check, so callers must hold them in range, as
// phoneCommand does.
void Core::detectCue(int d, int c, int f) {
  Deck& deck = *decks[d];
  const std::string head = "дека " + std::to_string(d + 1) + ": DETECT хоткью " +
                           std::to_string(c + 1) + " (" + std::string(FOCI[f]) + ") → ";
  // Stores an empty result so that the phone still hears an end to its request. It holds the core
  // and the deck by reference, so it may be called only within this method, not from the queued
  // job.
  auto failed = [this, &deck, d, c, f, head] {
    deck.detect = Detect{c, f, {}};
    log(head + "не вышло");
    phone->dirty(d);
  };
  const std::optional<double> at = deck.file.empty() ? std::nullopt : deck.cueSec(c);
  if (!at) return failed();

  const std::string file = deck.file;
  std::weak_ptr<Core> weak = weak_from_this();
  std::shared_ptr<Queue> mediaQueue = media;
  const bool taken = gate(detectGate)->submit([=](std::function<void()> release) {
    mediaQueue->async([=] {
      std::optional<JS> result;
      try {
        result = Media::current()->detectNote(file, *at, FOCI[f]);
      } catch (const std::exception&) {
        result.reset();
      }
      Queue::main().async([=] {
        release();
        auto self = weak.lock();
        // The deck may have taken another track during the detection; the result then belongs to
        // the old one and is dropped, leaving the deck as it is.
        if (!self || self->decks[d]->file != file) return;
        std::vector<Detect::Note> top;
        const JS* list = result ? (*result)["top"] : nullptr;
        if (list && list->array())
          for (const JS& e : *list->array()) {
            const JS* n = e["note"];
            const JS* p = e["p"];
            // A missing note reads as NaN, which is not finite: 0, as for a bad one.
            const double nv = (n ? n->number() : std::nullopt).value_or(NAN);
            auto pv = p ? p->number() : std::nullopt;
            // The bound keeps the cast to int defined; a note beyond it counts as 0, and so does a
            // missing weight.
            top.push_back(
                {std::isfinite(nv) && std::fabs(nv) < 2e9 ? static_cast<int>(nv) : 0,
                 pv.value_or(0)});
          }
        std::string line;
        for (const auto& t : top)
          line += (line.empty() ? "" : " ") + std::to_string(t.note) + ":" + JS::number(t.p);
        // Stored even when the list is empty, so a failed detection replaces an earlier result.
        self->decks[d]->detect = Detect{c, f, std::move(top)};
        self->log(head + (result ? line : "не вышло"));
        self->phone->dirty(d);
      });
    });
  });
  // A full gate ends like a failed detection, at once and without a retry.
  if (!taken) failed();
}

}  // namespace marovek

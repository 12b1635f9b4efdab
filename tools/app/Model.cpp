/*
 * Talks to the helper's local HTTP API and holds the state that the app's windows show. A poll
 * loop reads the status, and the preset list too while the window is open, and announces each
 * assignment through set(). Commands post a request and then refresh, so their effect shows
 * without waiting for the next poll. Replies arrive in callbacks that first test a weak pointer to
 * alive_, because the Model may be gone by then; in that case the caller's `done` is not called.
 */
#include "tools/app/Model.h"

#include <chrono>
#include <cmath>

#include "platform/Queue.h"
#include "tools/app/Decode.h"
#include "tools/app/SaveReply.h"

namespace marovek::app {

namespace {

// Wraps the object around a day's track list, so that decodeBody() can read the reply and
// history() can hand on the bare list.
struct Tracks {
  std::vector<Model::HistoryTrack> tracks;
};

bool decodeValue(const JS& v, Tracks& out) { return decodeFields(v, {"tracks"}, out.tracks); }

std::chrono::nanoseconds seconds(double s) {
  return std::chrono::nanoseconds(static_cast<int64_t>(s * 1e9));
}

}  // namespace

bool decodeValue(const JS& v, Model::HistoryDays& o) {
  return decodeFields(v, {"dir", "days", "today"}, o.dir, o.days, o.today);
}

// Names and fields pair up by position. All eight fields are strings, so a swapped pair would
// still compile and show the wrong column.
bool decodeValue(const JS& v, Model::HistoryTrack& o) {
  return decodeFields(v, {"Time", "Deck", "Artist", "Title", "BPM", "Track BPM", "Key", "File"},
                      o.time, o.deck, o.artist, o.title, o.bpm, o.trackBpm, o.key, o.file);
}

Model::Model(HttpClient client, Actions actions) : client_(client), actions_(std::move(actions)) {}

// Callbacks test whether their weak pointer still locks, not the value behind it. It stops locking
// once the member alive_ is destroyed, just after this body.
Model::~Model() { *alive_ = false; }

void Model::set(std::string_view property) {
  if (changed) changed(property);
}

void Model::start() { pollOnce(); }

// The next round is scheduled only when refresh() reports back, so the loop never overlaps itself.
// This relies on refresh() calling `done` on every path, failures included; a path without it
// would end the polling. pause() is read at that moment, so opening the window does not shorten a
// wait already running.
void Model::pollOnce() {
  std::weak_ptr<bool> alive = alive_;
  refresh([this, alive] {
    if (!alive.lock()) return;
    Queue::main().asyncAfter(seconds(pause()), [this, alive] {
      if (alive.lock()) pollOnce();
    });
  });
}

void Model::setWindowOpen(bool open) {
  windowOpen_ = open;
  if (open) refresh();
}

// The order decides: a fault outranks a waiting device, which outranks a working connection. With
// Serato paired and iPhone MIDI present, one device with `requested` true still gives wait.
// Optional flags compared with true count as false when absent.
Level Model::level() const {
  if (!reachable_ || !status_) return Level::bad;
  const Status& s = *status_;
  if ((s.serato.otherRemotes && !s.serato.otherRemotes->empty()) || s.serato.audioStuck == true)
    return Level::bad;
  if (s.devices)
    for (const auto& d : *s.devices)
      if (d.requested == true) return Level::wait;
  if (s.serato.paired && (s.iphone.midi || !s.iphone.wifi.empty())) return Level::ok;
  return Level::wait;
}

// Only a request without any reply gives nullopt; the HTTP status is not looked at, so the body of
// an error reply reaches `done` as well.
void Model::get(std::string_view path, double timeout,
                std::function<void(std::optional<std::string>)> done) {
  std::weak_ptr<bool> alive = alive_;
  client_.get(path, timeout, [alive, done = std::move(done)](std::optional<HttpReply> r) {
    if (!alive.lock()) return;
    done(r ? std::optional<std::string>(std::move(r->body)) : std::nullopt);
  });
}

void Model::refresh(std::function<void()> done) {
  get("/status", STATUS_TIMEOUT, [this, done = std::move(done)](std::optional<std::string> body) {
    std::optional<Status> s = body ? Status::decode(*body) : std::nullopt;
    if (!s) {
      // status_ keeps its last good value here; only the flag tells that it is out of date.
      reachable_ = false;
      set("reachable");
      if (done) done();
      return;
    }
    status_ = std::move(s);
    set("status");
    reachable_ = true;
    set("reachable");
    if (!windowOpen_) {
      if (done) done();
      return;
    }
    get("/presets", STATUS_TIMEOUT, [this, done](std::optional<std::string> presets) {
      // A missing or unreadable reply becomes an empty optional, which replaces a list held so
      // far.
      std::optional<PresetList> list = presets ? PresetList::decode(*presets) : std::nullopt;
      if (list != *presetList_)
        presetList_ = std::make_shared<const std::optional<PresetList>>(std::move(list));
      set("presetList");
      if (done) done();
    });
  });
}

// The request is queued, so this returns before anything is sent. `done` hears the outcome before
// the refresh has brought new data, and the refresh follows a failed request too.
void Model::fireAndRefresh(std::string path, Saved done) {
  std::weak_ptr<bool> alive = alive_;
  Queue::main().async([this, alive, path = std::move(path), done = std::move(done)] {
    if (!alive.lock()) return;
    client_.post(path, {}, HttpClient::DEFAULT_TIMEOUT,
                 [this, alive, done](std::optional<HttpReply> r) {
                   if (!alive.lock()) return;
                   if (done) done(saveFailure(r));
                   refresh();
                 });
  });
}

void Model::allowMapping(Saved done) { fireAndRefresh("/mapping/allow", std::move(done)); }

void Model::setPadRole(std::string_view name, std::string_view role, Saved done) {
  fireAndRefresh("/controllers/role?name=" + encode(name) + "&role=" + std::string(role),
                 std::move(done));
}

void Model::device(std::string_view action, std::string_view id, Saved done) {
  // The id is the phone's own text: "&", "=", "+" or "?" in it must not cut the query short.
  fireAndRefresh("/devices/" + std::string(action) + "?id=" + encode(id), std::move(done));
}

void Model::busyFor(std::string text) {
  busy_ = std::move(text);
  set("busy");
  std::weak_ptr<bool> alive = alive_;
  Queue::main().asyncAfter(std::chrono::seconds(4), [this, alive] {
    if (!alive.lock()) return;
    busy_.reset();
    set("busy");
  });
}

void Model::restartHelper() {
  busyFor("Restarting helper\u2026");
  if (actions_.restartHelper) actions_.restartHelper();
}

void Model::enableIPhoneMIDI() {
  busyFor("Enabling iPhone MIDI (~20 s)\u2026");
  if (actions_.enableIPhoneMIDI) actions_.enableIPhoneMIDI();
}

void Model::savePreset(std::string_view file, const std::set<int64_t>& keys, int64_t cue,
                       std::optional<int64_t> note, PresetSaved done) {
  // The set hands the keys over in ascending order and without duplicates: {5, -2} is sent as -2,
  // 5.
  JS::Array k;
  for (int64_t key : keys) k.emplace_back(static_cast<double>(key));
  JS body(JS::Object{{"file", JS(file)},
                     {"k", JS(std::move(k))},
                     {"c", JS(static_cast<double>(cue))},
                     {"n", JS::n(note)}});
  std::weak_ptr<bool> alive = alive_;
  client_.post("/presets", body.text(), HttpClient::DEFAULT_TIMEOUT,
               [this, alive, done = std::move(done)](std::optional<HttpReply> r) {
                 if (!alive.lock()) return;
                 // Without a reply of status 200 the caller hears at once and nothing is read
                 // again. Otherwise `done` waits for the refresh to end, even if that refresh
                 // fails.
                 if (!r || r->status != 200) return done(false, std::nullopt);
                 // Refused: the list is read again too, so it shows what the core holds.
                 std::optional<std::string> refused = saveFailure(r);
                 refresh([done, refused] { done(!refused, refused); });
               });
}

// Turns the entries of "top" into a map from note to `p`. A body of the wrong shape, or one entry
// that is not an object, gives an empty map, while an object without a usable note is merely
// skipped. For example, [{"note":3,"p":0.5},{"note":5}] gives 3 → 0.5 and 5 → 0. When a note comes
// twice, the later entry wins.
std::map<int64_t, double> Model::detectResult(std::string_view body) {
  std::map<int64_t, double> out;
  std::optional<JS> v = JS::parse(body);
  if (!v || !v->object()) return {};
  const JS* top = (*v)["top"];
  if (!top || !top->array()) return {};
  for (const JS& e : *top->array())
    if (!e.object()) return {};
  for (const JS& e : *top->array()) {
    int64_t note = 0;
    const JS* n = e["note"];
    if (!n || !decodeValue(*n, note)) continue;
    const JS* p = e["p"];
    out[note] = p && p->kind() == JS::Kind::Num ? *p->number() : 0;
  }
  return out;
}

void Model::detect(std::string_view file, int64_t cue, std::string_view focus,
                   std::function<void(std::map<int64_t, double>)> done) {
  get("/detect?file=" + encode(file) + "&cue=" + std::to_string(cue) +
          "&focus=" + std::string(focus),
      30, [done = std::move(done)](std::optional<std::string> body) {
        done(body ? detectResult(*body) : std::map<int64_t, double>{});
      });
}

void Model::trackKey(std::string_view file, std::function<void(std::string)> done) {
  get("/key?file=" + encode(file), 5, [done = std::move(done)](std::optional<std::string> body) {
    std::optional<JS> v = body ? JS::parse(*body) : std::nullopt;
    const JS* key = v ? (*v)["key"] : nullptr;
    // An empty string stands for a missing reply, an unreadable body and a key that is not text
    // alike.
    done(key && key->string() ? *key->string() : std::string());
  });
}

void Model::historyDays(std::function<void(std::optional<HistoryDays>)> done) {
  get("/history", 1, [done = std::move(done)](std::optional<std::string> body) {
    done(body ? decodeBody<HistoryDays>(*body) : std::nullopt);
  });
}

void Model::history(std::string_view day, std::function<void(std::vector<HistoryTrack>)> done) {
  get("/history?day=" + std::string(day), 1,
      [done = std::move(done)](std::optional<std::string> body) {
        std::optional<Tracks> t = body ? decodeBody<Tracks>(*body) : std::nullopt;
        // A failed request looks the same to the caller as a day without tracks.
        done(t ? std::move(t->tracks) : std::vector<HistoryTrack>{});
      });
}

// A text in "crate" means success and is looked at before "error". With crate "May", tracks 12 and
// restart true, the message names the crate, says 12 tracks and ends with the hint to restart
// Serato.
std::string Model::crateMessage(const std::optional<std::string>& body) {
  std::optional<JS> v = body ? JS::parse(*body) : std::nullopt;
  if (!v || !v->object()) return "The helper didn't answer.";
  const JS* crate = (*v)["crate"];
  if (crate && crate->string()) {
    int64_t tracks = 0;
    const JS* t = (*v)["tracks"];
    // A count that is missing or fails to decode shows as 0 rather than spoiling the message.
    if (!t || !decodeValue(*t, tracks)) tracks = 0;
    std::string out = "Crate \u201cMAROVEK History / " + *crate->string() + "\u201d \u2014 " +
                      std::to_string(tracks) + " tracks.";
    const JS* restart = (*v)["restart"];
    if (restart && restart->kind() == JS::Kind::Bool && *restart->boolean())
      out += " Restart Serato to see it.";
    return out;
  }
  const JS* error = (*v)["error"];
  if (error && error->string() && *error->string() == "empty") return "Nothing to add.";
  return "Couldn't create the crate.";
}

void Model::historyCrate(std::string_view day, std::function<void(std::string)> done) {
  std::weak_ptr<bool> alive = alive_;
  client_.post("/history/crate?day=" + std::string(day), {}, HttpClient::DEFAULT_TIMEOUT,
               [alive, done = std::move(done)](std::optional<HttpReply> r) {
                 if (!alive.lock()) return;
                 // The body is passed on whatever the HTTP status, so a refusal that carries an
                 // "error" can still be worded.
                 done(crateMessage(r ? std::optional<std::string>(r->body) : std::nullopt));
               });
}

std::string Model::encode(std::string_view text) {
  static const char* const HEX = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, so a UTF-8 "é" becomes %C3%A9 and a slash %2F. The unsigned type matters:
  // a negative char would give a negative index into HEX.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

}  // namespace marovek::app

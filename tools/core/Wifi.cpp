/*
 * Runs two child processes, the Bridge and the Link, exchanges JSON messages with them and starts
 * each again some time after it exits, unless stop was called. Several settings sent to the Bridge
 * are kept, so that a restarted one gets them again. Reports from the Link decide which phones may
 * be sent to; from its acknowledgements the code works out how many bytes are on their way to each
 * phone and which waiting approvals and removals to answer. The object must be owned by a
 * shared_ptr before start, because the children's callbacks and the timers reach it through weak
 * pointers.
 */
#include "tools/core/Wifi.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>

#include "platform/Queue.h"
#include "shared/Base64.h"
#include "tools/core/phone/Functions.h"
#include "tools/core/process/Child.h"

namespace marovek {

namespace {

// Names the kind of build at the end of the children's start lines.
#ifdef MAROVEK_DEV_CHILD_DIR
constexpr std::string_view BUILD_TAG = "dev";
#else
constexpr std::string_view BUILD_TAG = "release";
#endif

bool executableFile(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::string base64(Wifi::Bytes bytes) { return Base64::encode(bytes); }

}  // namespace

Wifi::Wifi()
    : bridgePath(find("MAROVEK_BRIDGE", "MAROVEK Bridge")),
      linkPath(find("MAROVEK_LINK", "MAROVEK Link")) {}

std::string Wifi::exeDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// The variable's path comes first, then the directory of the running program, then a build-time
// directory if one is defined. A candidate that is no executable file is passed over, so a wrong
// variable falls back to the next place.
std::optional<std::string> Wifi::find(const char* variable, std::string_view name) {
  std::vector<std::string> candidates;
  if (const char* v = std::getenv(variable)) candidates.emplace_back(v);
  if (auto dir = exeDir(); !dir.empty()) candidates.push_back(dir + "/" + std::string(name));
#ifdef MAROVEK_DEV_CHILD_DIR
  candidates.push_back(MAROVEK_DEV_CHILD_DIR "/" + std::string(name));
#endif
  for (auto& c : candidates)
    if (executableFile(c)) return std::move(c);
  return std::nullopt;
}

std::shared_ptr<Child> Wifi::bridge() const {
  // Returns a copy of the pointer made under the lock, so the caller's child stays alive even if
  // runBridge puts another in its place.
  std::lock_guard lock(mu_);
  return bridge_;
}

std::shared_ptr<Child> Wifi::link() const {
  std::lock_guard lock(mu_);
  return link_;
}

void Wifi::send(const std::shared_ptr<Child>& child, JS value) {
  // With no child the message is dropped; for the Bridge, the values that toBridge and setAllow
  // keep are sent at its next start.
  if (child) child->send(value);
}

void Wifi::start() {
  runBridge();
  runLink();
}

// Callbacks are set before the start, so an early message or exit finds them in place. Null means
// the child did not start; the callers then log it and schedule no restart.
std::shared_ptr<Child> Wifi::spawn(const std::string& path, void (Wifi::*onMessage)(const JS&),
                                   void (Wifi::*onExit)(int)) {
  auto child = Child::make(path);
  std::weak_ptr<Wifi> weak = weak_from_this();
  child->onMessage = [weak, onMessage](const JS& msg) {
    if (auto self = weak.lock()) ((*self).*onMessage)(msg);
  };
  child->onExit = [weak, onExit](int code) {
    if (auto self = weak.lock()) ((*self).*onExit)(code);
  };
  child->log = [weak](std::string_view line) {
    if (auto self = weak.lock()) self->log(line);
  };
  return child->start() ? child : nullptr;
}

void Wifi::later(void (Wifi::*run)()) {
  std::weak_ptr<Wifi> weak = weak_from_this();
  Queue::main().asyncAfter(std::chrono::milliseconds(RESTART_MS), [weak, run] {
    // A stop that came during the delay holds: no child starts again after it.
    if (auto self = weak.lock(); self && !self->stopping) ((*self).*run)();
  });
}

void Wifi::runBridge() {
  if (!bridgePath) {
    log("Wi-Fi мост: нет «MAROVEK Bridge»");
    return;
  }
  auto child = spawn(*bridgePath, &Wifi::bridgeMessage, &Wifi::bridgeExited);
  if (!child) {
    log("Wi-Fi мост не запустился");
    return;
  }
  {
    std::lock_guard lock(mu_);
    bridge_ = child;
  }
  log("Wi-Fi мост: " + std::string(BUILD_TAG));
  // The new process knows nothing of the old one's settings: init goes first, then whatever
  // toBridge has kept. Maps are kept unresolved and resolved again at each start. The allow list
  // goes out even when empty.
  send(child, JS::Object{{"init", Functions::bridgeInit()}});
  if (seqState) send(child, JS::Object{{"seq", *seqState}});
  if (smcState) send(child, JS::Object{{"smc", *smcState}});
  if (rolesState) send(child, JS::Object{{"roles", *rolesState}});
  if (mapsState) send(child, JS::Object{{"maps", Functions::resolveMaps(*mapsState)}});
  send(child, JS::Object{{"allow", allowState}});
}

void Wifi::bridgeMessage(const JS& msg) { onBridge(msg); }

void Wifi::bridgeExited(int code) {
  if (stopping) return;
  log("Wi-Fi мост остановился (" + std::to_string(code) + ") — перезапускаю");
  later(&Wifi::runBridge);
}

void Wifi::runLink() {
  if (!linkPath) {
    log("Wi-Fi-связь: нет «MAROVEK Link»");
    return;
  }
  auto child = spawn(*linkPath, &Wifi::linkMessage, &Wifi::linkExited);
  if (!child) {
    log("Wi-Fi-связь не запустилась");
    return;
  }
  {
    std::lock_guard lock(mu_);
    link_ = child;
  }
  bulkReset();  // what went to the Link before never comes back as taken
  log("Wi-Fi-связь с телефонами: " + std::string(BUILD_TAG));
}

void Wifi::linkExited(int code) {
  // No phone keeps UDP access through a Link that is gone, also while stopping.
  JS none = JS::Array{};
  setAllow(&none);
  for (const auto& d : devicesState)
    if (const JS* conn = d["conn"]; conn && conn->boolean() == true)
      if (const JS* id = d["id"]; id && id->string()) onPhoneGone(*id->string());
  // Devices stay in the list, marked offline; the key is added where it was missing. bulkPhones
  // leaves out phones that are not online.
  for (auto& d : devicesState) {
    if (!d.object()) continue;
    JS::Object o = *d.object();
    bool set = false;
    for (auto& [k, v] : o)
      if (k == "online") v = false, set = true;
    if (!set) o.emplace_back("online", false);
    d = JS(std::move(o));
  }
  addressesState.clear();
  connectedState = false;
  bulkReset();  // with no phone left to pace
  // No id means all that wait. This comes before the check for stopping, so callers get their
  // answer during shutdown too.
  removalsDone(std::nullopt,
               "the Wi-Fi link stopped before it answered: the removal may not be "
               "on disk");
  answer(approvals_, std::nullopt,
         "the Wi-Fi link stopped before it answered: the phone is not connected");
  if (stopping) return;
  log("Wi-Fi-связь остановилась (" + std::to_string(code) + ") — перезапускаю");
  later(&Wifi::runLink);
}

// Four of the keys are remembered before the message goes out, so a value set while no Bridge runs
// reaches the next one; others, such as midi, are just passed on. For maps the raw value is kept
// and the resolved one sent.
void Wifi::toBridge(const Pairs& pairs) {
  JS::Object out;
  out.reserve(pairs.size());
  for (const auto& [key, value] : pairs) {
    if (key == "seq") {
      seqState = value;
    } else if (key == "smc") {
      smcState = value;
    } else if (key == "roles") {
      rolesState = value;
    } else if (key == "maps") {
      mapsState = value;
      out.emplace_back(key, Functions::resolveMaps(value));
      continue;
    }
    out.emplace_back(key, value);
  }
  send(bridge(), JS(std::move(out)));
}

void Wifi::setAllow(const JS* value) {
  allowState = value ? toJS(*value) : JS(JS::Array{});
  send(bridge(), JS::Object{{"allow", allowState}});
}

void Wifi::sendSysex(Bytes bytes) { send(link(), JS::Object{{"send", base64(bytes)}}); }

void Wifi::sendBulk(Bytes bytes, const BulkTo& to) {
  auto child = link();
  if (!child || (!to.all && to.ids.empty())) return;
  // The ids are the receivers, or with `all` the exceptions. Counted are the phones that will owe
  // an acknowledgement: with A, B and C paced and `all` except B, the bytes are booked for A and
  // C.
  std::vector<std::string> counted = to.ids;
  if (to.all) {
    counted.clear();
    for (const auto& p : bulkPhones())
      if (std::find(to.ids.begin(), to.ids.end(), p.id) == to.ids.end()) counted.push_back(p.id);
  }
  std::string text = base64(bytes);
  const int64_t seq = ++bulkSeq_;
  for (const auto& id : counted) {
    auto& f = inFlight_[id];
    // Booked is the size of the base64 text, not of the raw bytes: 3000 bytes count as 4000. The
    // number lets a later "took" release it.
    f.messages.emplace_back(seq, text.size());
    f.bytes += text.size();
  }
  JS::Object msg{{"send", std::move(text)}, {"bulk", seq}};
  JS::Array ids(to.ids.begin(), to.ids.end());
  if (!to.all)
    msg.emplace_back("to", std::move(ids));
  else if (!ids.empty())
    msg.emplace_back("except", std::move(ids));
  child->send(JS(std::move(msg)));
}

// A phone is paced when its last report has it connected and online and it has not been heard
// leaving since. Each comes with the bytes still in flight, 0 if none are booked.
std::vector<PacedLanes::Phone> Wifi::bulkPhones() const {
  std::vector<PacedLanes::Phone> out;
  for (const auto& d : devicesState) {
    const JS* id = d["id"];
    const JS* conn = d["conn"];
    const JS* online = d["online"];
    // An empty id is none (and the cable's lane).
    if (!id || !id->string() || id->string()->empty() || gone_.count(*id->string())) continue;
    if (!conn || conn->boolean() != true || !online || online->boolean() != true) continue;
    auto it = inFlight_.find(*id->string());
    out.push_back({*id->string(), it == inFlight_.end() ? 0 : it->second.bytes});
  }
  return out;
}

void Wifi::bulkReset() {
  inFlight_.clear();
  gone_.clear();
  onBulkRoom();
}

void Wifi::bulkForget(const std::string& id) {
  inFlight_.erase(id);
  onBulkRoom();
}

bool Wifi::sendTo(const std::string& id, Bytes bytes) {
  for (const auto& d : devicesState) {
    const JS* did = d["id"];
    const JS* conn = d["conn"];
    if (!did || !did->string() || *did->string() != id) continue;
    if (!conn || conn->boolean() != true) continue;
    send(link(), JS::Object{{"sendTo", JS::Array{id, base64(bytes)}}});
    return true;
  }
  return false;
}

// False means that no untrusted device with this id is listed, and `done` is then not called. True
// means the request was dealt with: `done` gets an error at once without a Link, else the Link's
// answer or the time-out.
bool Wifi::connect(const std::string& id, Approved done) {
  for (const auto& d : devicesState) {
    const JS* did = d["id"];
    const JS* trusted = d["trusted"];
    if (!did || !did->string() || *did->string() != id) continue;
    if (trusted && trusted->boolean() == true) continue;
    auto child = link();
    if (!child) {
      if (done) done("the Wi-Fi link is not running: the phone was not admitted");
      return true;
    }
    send(child, JS::Object{{"connect", id}});
    if (done)
      awaitLink(&Wifi::approvals_, id, std::move(done),
                "the Wi-Fi link did not answer: the phone may not be admitted");
    return true;
  }
  return false;
}

void Wifi::remove(const std::string& id, Removed done) {
  auto child = link();
  if (!child) {
    if (done) done("the Wi-Fi link is not running: nothing was removed");
    return;
  }
  send(child, JS::Object{{"remove", id}});
  if (done)
    awaitLink(&Wifi::removals_, id, std::move(done),
              "the Wi-Fi link did not answer: the removal may not be on disk");
}

void Wifi::awaitLink(Waiting Wifi::*waiting, const std::string& id, Removed done,
                     std::string late) {
  // The number, not the id, identifies the waiter, as one phone may be waited for twice. The timer
  // stays after an answer and then finds its number gone. Both waiting maps draw from this one
  // counter.
  const int64_t n = ++removalSeq_;
  (this->*waiting).emplace(n, std::make_pair(id, std::move(done)));
  std::weak_ptr<Wifi> weak = weak_from_this();
  Queue::main().asyncAfter(std::chrono::milliseconds(REMOVE_WAIT_MS),
                           [weak, waiting, n, late = std::move(late)] {
                             auto self = weak.lock();
                             if (!self) return;
                             Waiting& w = (*self).*waiting;
                             auto it = w.find(n);
                             if (it == w.end()) return;
                             // Moved out and erased before the call, so `done` may start another
                             // wait on the same map.
                             Removed done = std::move(it->second.second);
                             w.erase(it);
                             done(late);
                           });
}

void Wifi::answer(Waiting& waiting, const std::optional<std::string>& id,
                  const std::optional<std::string>& error) {
  // Taken out of the map first and called afterwards, because a callback may add or remove waiters
  // and spoil the iterator. One answer serves all waiters for the id: two removals of one phone
  // both end here.
  std::vector<Removed> answer;
  for (auto it = waiting.begin(); it != waiting.end();) {
    if (!id || it->second.first == *id) {
      answer.push_back(std::move(it->second.second));
      it = waiting.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& done : answer) done(error);
}

void Wifi::removalsDone(const std::optional<std::string>& id,
                        const std::optional<std::string>& error) {
  answer(removals_, id, error);
}

void Wifi::stop() {
  // Set before the signals, so that the exits they cause start nothing again.
  stopping = true;
  if (auto b = bridge()) b->kill(SIGTERM);
  if (auto l = link()) l->kill(SIGTERM);
}

// One message may carry several keys. The device list is renewed before answers and events are
// passed on, so callbacks run by them see the new list.
void Wifi::linkMessage(const JS& msg) {
  if (const JS* v = msg["log"]; v && v->string()) log(*v->string());
  if (const JS* v = msg["state"]; v && v->object()) {
    // The report replaces the list and is taken whole or not at all: one entry that is no object
    // leaves it empty. Addresses follow the same rule.
    devicesState.clear();
    if (const JS* list = (*v)["devices"]; list && list->array()) {
      const auto& a = *list->array();
      if (std::all_of(a.begin(), a.end(), [](const JS& d) { return d.object() != nullptr; }))
        devicesState = a;
    }
    addressesState.clear();
    if (const JS* list = (*v)["addresses"]; list && list->array()) {
      const auto& a = *list->array();
      if (std::all_of(a.begin(), a.end(), [](const JS& s) { return s.string() != nullptr; }))
        for (const auto& s : a) addressesState.push_back(*s.string());
    }
    const JS* c = (*v)["connected"];
    connectedState = c && c->boolean().value_or(false);
    // The report is newer than every departure heard before it; what is in flight to a phone
    // that is no longer paced will never be reported taken.
    gone_.clear();
    const auto paced = bulkPhones();
    const size_t before = inFlight_.size();
    std::erase_if(inFlight_, [&](const auto& f) {
      return std::none_of(paced.begin(), paced.end(),
                          [&](const PacedLanes::Phone& p) { return p.id == f.first; });
    });
    if (inFlight_.size() != before) onBulkRoom();
  }
  if (const JS* v = msg["allow"]) setAllow(v);
  if (const JS* v = msg["removed"]; v && v->string()) {
    const JS* ok = msg["ok"];
    const JS* error = msg["error"];
    std::optional<std::string> why;
    if (!ok || ok->boolean() != true)
      why = error && error->string() ? *error->string() : std::string("not saved");
    removalsDone(*v->string(), why);
  }
  if (const JS* v = msg["approved"]; v && v->string()) {
    const JS* ok = msg["ok"];
    const JS* error = msg["error"];
    std::optional<std::string> why;
    if (!ok || ok->boolean() != true)
      why = error && error->string() ? *error->string() : std::string("not admitted");
    answer(approvals_, *v->string(), why);
  }
  if (const JS* v = msg["wave"]; v && v->number()) {
    // Out-of-range numbers become -1, which no deck has.
    double d = std::trunc(*v->number());
    // 2.9 becomes 2 and 1e12 becomes -1; the range test before the cast matters because casting a
    // double that does not fit an int is undefined.
    onWaveformRequest(d >= INT_MIN && d <= INT_MAX ? static_cast<int>(d) : -1);
  }
  if (const JS* v = msg["took"]; v && v->number()) {
    // One phone has taken the list messages meant for it up to this number.
    const JS* from = msg["from"];
    auto it = from && from->string() ? inFlight_.find(*from->string()) : inFlight_.end();
    if (it != inFlight_.end()) {
      const double took = *v->number();
      auto& f = it->second;
      const size_t before = f.bytes;
      // Acknowledgements are cumulative: with messages 5 (400 bytes) and 6 (800 bytes) booked, a
      // took of 5 frees 400, one of 6 frees both.
      while (!f.messages.empty() && f.messages.front().first <= took) {
        f.bytes -= f.messages.front().second;
        f.messages.pop_front();
      }
      if (f.bytes != before) onBulkRoom();
    }
  }
  if (const JS* v = msg["gone"]; v && v->string()) {
    // Marked as gone before bulkForget, so a bulkPhones call made from onBulkRoom leaves this
    // phone out already, although devicesState may still list it.
    gone_.insert(*v->string());
    bulkForget(*v->string());
    onPhoneGone(*v->string());
  }
  if (msg["phone"]) {
    // A device admitted on a new connection starts afresh.
    if (const JS* from = msg["from"]; from && from->string()) {
      gone_.erase(*from->string());
      bulkForget(*from->string());
      onPhoneGone(*from->string());
    }
    onPhoneConnected();
  }
  if (const JS* v = msg["cmd"]; v && v->string()) {
    if (auto bytes = Base64::decode(*v->string())) {
      const JS* from = msg["from"];
      onCommand(*bytes, from && from->string() ? *from->string() : std::string());
    }
  }
}

// Gives an equal value in one fixed form: keys sorted at each level, scalars unchanged.
// {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}.
JS Wifi::toJS(const JS& value) {
  if (const auto* a = value.array()) {
    JS::Array out;
    out.reserve(a->size());
    for (const auto& v : *a) out.push_back(toJS(v));
    return JS(std::move(out));
  }
  if (const auto* o = value.object()) {
    // A later duplicate key replaces an earlier one, as a dictionary would keep it.
    std::vector<const JS::Pair*> pairs;
    for (const auto& p : *o) {
      auto it = std::find_if(pairs.begin(), pairs.end(),
                             [&](const JS::Pair* q) { return q->first == p.first; });
      if (it != pairs.end())
        *it = &p;
      else
        pairs.push_back(&p);
    }
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const JS::Pair* x, const JS::Pair* y) { return x->first < y->first; });
    JS::Object out;
    out.reserve(pairs.size());
    for (const auto* p : pairs) out.emplace_back(p->first, toJS(p->second));
    return JS(std::move(out));
  }
  return value;
}

JS Wifi::toJSOrdered(const JS::Object& dict, const std::vector<std::string_view>& keys) {
  // Sorting first puts the keys not listed in sorted order behind the listed ones. With keys note
  // and p, an object with a, p and note comes out as note, p, a; listed keys it lacks are left
  // out.
  JS sorted = toJS(JS(dict));
  const auto& pairs = *sorted.object();
  JS::Object out;
  out.reserve(pairs.size());
  std::set<std::string_view> listed(keys.begin(), keys.end());
  for (auto key : keys)
    for (const auto& p : pairs)
      if (p.first == key) out.push_back(p);
  for (const auto& p : pairs)
    if (!listed.count(p.first)) out.push_back(p);
  return JS(std::move(out));
}

JS Wifi::toJSTop(const JS* value) {
  JS::Array out;
  const auto* list = value ? value->array() : nullptr;
  if (!list) return JS(std::move(out));
  for (const auto& v : *list) {
    const auto* o = v.object();
    // One entry that is no object empties the whole result, including what was already converted.
    if (!o) return JS(JS::Array{});
    out.push_back(toJSOrdered(*o, {"note", "p"}));
  }
  return JS(std::move(out));
}

}  // namespace marovek

/*
 * Keeps the app's copy of the controller tables and sends changes to the core. load fetches the
 * tables and publish swaps them in, notifying observers table by table. save and setRole change
 * the copy at once, post the change and put the old entry back if the core refuses it. The free
 * functions decode replies and take apart control keys of the form kind:channel:number, which
 * risky and controlLabel rely on.
 */
#include "tools/app/ControllerStore.h"

#include <algorithm>
#include <charconv>
#include <climits>

#include "tools/app/Decode.h"
#include "tools/app/Model.h"

namespace marovek::app {

// Each record is read by one set of rules from the parsed tree or, on the fast path, straight
// from the text (Decode.h).
template <class Src>
static bool decodeKeys(Src& v, ControllerMap::Keys& out) {
  int64_t ch = 0;
  // The value is read as 64 bits and checked first, so a number too large for int is refused
  // instead of being cut short.
  if (!decodeFields(v, {"ch"}, ch) || ch < INT_MIN || ch > INT_MAX) return false;
  out.ch = static_cast<int>(ch);
  return true;
}
static bool decodeValue(const JS& v, ControllerMap::Keys& out) { return decodeKeys(v, out); }
static bool decodeValue(TextReader& v, ControllerMap::Keys& out) { return decodeKeys(v, out); }

template <class Src>
static bool decodeFn(Src& v, ControllerFn& o) {
  // Names and targets are paired by position, so both lists must be changed together.
  return decodeFields(v, {"id", "group", "label", "kind"}, o.id, o.group, o.label, o.kind);
}
static bool decodeValue(TextReader& v, ControllerFn& out) { return decodeFn(v, out); }
bool decodeValue(const JS& v, ControllerFn& out) { return decodeFn(v, out); }

// A binding table: an object of texts.
static bool decodeValue(TextReader& r, BindTable& out) {
  if (!r.at('{')) return false;
  std::vector<BindTable::value_type> entries;
  // An empty object has no members to read and gives an empty table.
  if (!r.at('}')) {
    do {
      std::string key, id;
      if (!r.string(key) || !r.at(':') || !decodeValue(r, id)) return false;
      // Repeated keys are collected as they come; BindTable then keeps the last of them.
      entries.emplace_back(std::move(key), std::move(id));
    } while (r.at(','));
    if (!r.at('}')) return false;
  }
  out = BindTable(std::move(entries));
  return true;
}

static bool decodeValue(const JS& v, BindTable& out) {
  const JS::Object* o = v.object();
  if (!o) return false;
  std::vector<BindTable::value_type> entries;
  entries.reserve(o->size());
  for (const auto& [key, id] : *o) {
    // One id that is not a text fails the whole decode, whereas BindingFile::parse just drops the
    // table.
    if (!id.string()) return false;
    entries.emplace_back(key, *id.string());
  }
  out = BindTable(std::move(entries));
  return true;
}

template <class Src>
static bool decodeMap(Src& v, ControllerMap& o) {
  return decodeFields(v, {"bind", "keys"}, o.bind, o.keys);
}
static bool decodeValue(TextReader& v, ControllerMap& out) { return decodeMap(v, out); }
bool decodeValue(const JS& v, ControllerMap& out) { return decodeMap(v, out); }

template <class Src>
static bool decodeInfo(Src& v, ControllersInfo& o) {
  return decodeFields(v, {"inputs", "maps", "roles", "functions", "primary", "seratoChannels"},
                      o.inputs, o.maps, o.roles, o.functions, o.primary, o.seratoChannels);
}
static bool decodeValue(TextReader& v, ControllersInfo& out) { return decodeInfo(v, out); }
bool decodeValue(const JS& v, ControllersInfo& out) { return decodeInfo(v, out); }

namespace {

// Holds one event while the reply is decoded; decodeEvents turns it into a LearnEvent.
struct Event {
  int64_t i = 0;
  std::vector<int64_t> m;
};

template <class Src>
bool decodeValue(Src& v, Event& o) {
  return decodeFields(v, {"i", "m"}, o.i, o.m);
}

struct Events {
  std::vector<Event> events;
};

template <class Src>
bool decodeValue(Src& v, Events& o) {
  return decodeFields(v, {"events"}, o.events);
}

}  // namespace

std::optional<ControllersInfo> ControllersInfo::decode(std::string_view body) {
  return decodeText<ControllersInfo>(body);
}

std::string ControllerMap::text() const {
  JS::Object b;
  b.reserve(bind.size());
  for (const auto& [key, id] : bind) b.emplace_back(key, JS(id));
  JS::Object o{{"bind", JS(std::move(b))}};
  // The member is written only when the map has keys.
  if (keys) o.emplace_back("keys", JS(JS::Object{{"ch", JS(keys->ch)}}));
  return JS(std::move(o)).text();
}

// Names the control behind a MIDI message, or gives nothing for one that cannot be bound. The
// bytes 0xB0, 7, 100 give "c:1:7", and 0x95, 36, 90 give "n:6:36".
std::optional<std::string> controlKey(const std::vector<int64_t>& bytes) {
  if (bytes.size() < 3) return std::nullopt;
  int64_t status = bytes[0];
  std::string prefix;
  // The high half of the status byte is the kind of message. A control change counts with any
  // value, but a note on with velocity 0 means the note was released, so it gives no key.
  if ((status & 0xF0) == 0xB0)
    prefix = "c:";
  else if ((status & 0xF0) == 0x90 && bytes[2] >= 1)
    prefix = "n:";
  else
    return std::nullopt;
  // The low half holds channels 0 to 15, while keys count them from 1.
  return prefix + std::to_string((status & 0x0F) + 1) + ":" + std::to_string(bytes[1]);
}

// The pieces are views into the key, so the key's text must outlive them. Empty pieces are
// dropped: "c::7" gives two, which the callers that want three treat as no control key.
std::vector<std::string_view> keyPieces(std::string_view key) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at <= key.size()) {
    size_t end = key.find(':', at);
    if (end == std::string_view::npos) end = key.size();
    if (end > at) out.push_back(key.substr(at, end - at));
    // Steps past the colon, or past the end after the last piece, which is what stops the loop.
    at = end + 1;
  }
  return out;
}

std::optional<int64_t> decimal(std::string_view text) {
  // from_chars takes no leading plus sign, so one is removed here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [p, error] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text has to be a number: "12x", an empty text and a value beyond 64 bits all give
  // nothing.
  if (error != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string controlLabel(std::string_view key) {
  auto p = keyPieces(key);
  // A text that does not have three pieces is shown unchanged. "n:1:36" becomes "Note 36 · ch 1".
  if (p.size() != 3) return std::string(key);
  return std::string(p[0] == "n" ? "Note" : "CC") + " " + std::string(p[2]) + " \u00B7 ch " +
         std::string(p[1]);
}

ControllerStore::ControllerStore(HttpClient client) : CoreStore(client) {}

void ControllerStore::load(std::function<void()> done) {
  fetch("/controllers", ControllersInfo::decode,
        [this, done = std::move(done)](std::optional<ControllersInfo> info) {
          // A failed fetch leaves every table as it was, and done still runs, without being told
          // which it was.
          if (info) publish(std::move(*info));
          if (done) done();
        });
}

void ControllerStore::publish(ControllersInfo info) {
  inputs_ = std::move(info.inputs);
  // Each notice goes out as soon as its own table is set, so at this point the tables further down
  // still hold their earlier contents.
  observers.notify("inputs");
  maps_ = std::move(info.maps);
  observers.notify("maps");
  roles_ = std::move(info.roles);
  observers.notify("roles");
  // A reply without this list empties it.
  primary_ = info.primary ? std::move(*info.primary) : std::vector<std::string>{};
  observers.notify("primary");
  // A missing or empty list, by contrast, keeps the channels held so far, so risky does not lose
  // them.
  if (info.seratoChannels && !info.seratoChannels->empty()) {
    seratoChannels_ = std::move(*info.seratoChannels);
    observers.notify("seratoChannels");
  }
  // The table is taken once: the first successful load's is kept for the store's life.
  if (functions_.empty()) {
    // An empty table does not count as taken, so a later load can still fill it. Once filled it is
    // not replaced here, which keeps the pointers handed out by function() valid.
    functions_ = std::move(info.functions);
    observers.notify("functions");
  }
}

namespace {

// An entry of a published table, or none.
template <class T>
std::optional<T> tableEntry(const std::map<std::string, T>& table, const std::string& name) {
  auto it = table.find(name);
  return it == table.end() ? std::nullopt : std::optional<T>(it->second);
}

// Sets the entry, or removes it when there is no value. This lets the callers restore a state in
// which the name had no entry at all.
template <class T>
void setEntry(std::map<std::string, T>& table, const std::string& name, const std::optional<T>& v) {
  if (v)
    table.insert_or_assign(name, *v);
  else
    table.erase(name);
}

}  // namespace

void ControllerStore::save(std::string_view name_, const std::optional<ControllerMap>& map,
                           Saved done) {
  // The callback needs the name after this call has returned, when the caller's view may be gone.
  std::string name(name_);
  // Must be taken before the copy is changed, as it is what a refusal brings back.
  std::optional<ControllerMap> before = tableEntry(maps_, name);
  setEntry(maps_, name, map);
  observers.notify("maps");
  // With no map the request has an empty body, matching the entry erased from the copy.
  post(
      "/controllers/map?name=" + Model::encode(name), map ? map->text() : std::string(),
      [this, name, map, before, done = std::move(done)](const std::optional<std::string>& failure) {
        // Not kept: the copy shows what the core holds again, unless a later change has
        // replaced it meanwhile.
        if (failure && tableEntry(maps_, name) == map) {
          // If map A is saved and then B before A is refused, the table holds B, so A's refusal
          // changes nothing.
          setEntry(maps_, name, before);
          observers.notify("maps");
        }
        // Runs after any restoring, so the caller finds the table in its settled state.
        if (done) done(failure);
      });
}

// Without a name the request carries an empty name parameter. The call takes no callback, so its
// caller gets no result.
void ControllerStore::learn(const std::optional<std::string>& name) {
  post("/controllers/learn?name=" + (name ? Model::encode(*name) : std::string()), {});
}

std::optional<std::vector<LearnEvent>> ControllerStore::decodeEvents(std::string_view body) {
  std::optional<Events> e = decodeText<Events>(body);
  if (!e) return std::nullopt;
  std::vector<LearnEvent> out;
  out.reserve(e->events.size());
  // The byte lists are moved out, since the decoded reply is dropped right after.
  for (auto& ev : e->events) out.emplace_back(ev.i, std::move(ev.m));
  return out;
}

void ControllerStore::events(int64_t since, std::function<void(std::vector<LearnEvent>)> done) {
  fetch("/controllers/events?since=" + std::to_string(since), decodeEvents,
        [done = std::move(done)](std::optional<std::vector<LearnEvent>> e) {
          // A failed request and a reply without events look the same to the caller: an empty
          // list. done is called without a test, so it must hold a function.
          done(e ? std::move(*e) : std::vector<LearnEvent>{});
        });
}

void ControllerStore::setRole(std::string_view name_, std::string_view role, Saved done) {
  std::string name(name_);
  std::optional<std::string> before = tableEntry(roles_, name);
  // The role "screen" is kept as no entry at all, so a device missing from the table is a screen.
  // The request still names the role.
  std::optional<std::string> after =
      role == "screen" ? std::nullopt : std::optional<std::string>(role);
  setEntry(roles_, name, after);
  observers.notify("roles");
  post("/controllers/role?name=" + Model::encode(name) + "&role=" + std::string(role), {},
       [this, name, after, before,
        done = std::move(done)](const std::optional<std::string>& failure) {
         // Same rule as in save: the old role returns only if the table still shows the one this
         // call set.
         if (failure && tableEntry(roles_, name) == after) {
           setEntry(roles_, name, before);
           observers.notify("roles");
         }
         if (done) done(failure);
       });
}

bool ControllerStore::risky(std::string_view key) const {
  auto p = keyPieces(key);
  if (p.size() != 3) return false;
  // A channel that is no number counts as 0, which is no channel that controlKey produces.
  int64_t ch = decimal(p[1]).value_or(0);
  return std::find(seratoChannels_.begin(), seratoChannels_.end(), ch) != seratoChannels_.end();
}

bool ControllerStore::builtin(std::string_view name) {
  // Looks for a known name anywhere within the given one, so extra words around it do no harm;
  // upper and lower case must match.
  for (std::string_view known :
       {"SMC-PAD", "SINCO", "JP-Mini", "MPK mini 3", "LPMiniMK3", "APC mini mk2"})
    if (name.find(known) != std::string_view::npos) return true;
  return false;
}

std::vector<std::string> ControllerStore::others() const {
  // Inputs come first in their own order, followed by names that have a map but are not among the
  // inputs.
  std::vector<std::string> names = inputs_;
  for (const auto& [name, map] : maps_)
    if (std::find(inputs_.begin(), inputs_.end(), name) == inputs_.end()) names.push_back(name);
  // The filter runs over the joined list, so built-in and primary devices are dropped whether they
  // came from the inputs or the maps.
  std::erase_if(names, [this](const std::string& n) {
    return builtin(n) || std::find(primary_.begin(), primary_.end(), n) != primary_.end();
  });
  return names;
}

// The result points into the store's own table and is null for an unknown id.
const ControllerFn* ControllerStore::function(std::string_view id) const {
  for (const auto& f : functions_)
    if (f.id == id) return &f;
  return nullptr;
}

std::string ControllerStore::label(std::string_view id) const {
  const ControllerFn* f = function(id);
  // An unknown id is shown as itself, so a binding to it still has a text.
  if (!f) return std::string(id);
  std::string_view g = f->group;
  // Deck and effect groups are put in front of the label, cut at the dash: group "DECK 1 — Loops"
  // with label "Play" gives "DECK 1 · Play". Without a dash the whole group is used.
  if (g.starts_with("DECK") || g.starts_with("FX")) {
    size_t dash = g.find(" \u2014");
    return std::string(g.substr(0, dash)) + " \u00B7 " + f->label;
  }
  return f->label;
}

}  // namespace marovek::app

size_t std::hash<marovek::app::ControllerFn>::operator()(
    const marovek::app::ControllerFn& f) const noexcept {
  size_t h = 0;
  // Multiplying before each text is mixed in makes the order of the fields matter. The overflow is
  // harmless, since unsigned arithmetic wraps.
  for (const std::string* s : {&f.id, &f.group, &f.label, &f.kind})
    h = h * 1000003u ^ std::hash<std::string>{}(*s);
  return h;
}

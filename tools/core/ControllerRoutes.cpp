#include "tools/core/ControllerRoutes.h"

#include <algorithm>
#include <charconv>
#include <regex>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "shared/SettingsFile.h"
#include "shared/Support.h"
#include "tools/core/Core.h"
#include "tools/core/Wifi.h"
#include "tools/core/phone/Functions.h"
#include "tools/core/sensing/EqWatch.h"

namespace marovek {

namespace {

JS ok(bool b) { return JS(JS::Object{{"ok", b}}); }

// Marks that belong to the character before them: combining marks, variation selectors,
// skin tones, tag characters, and whatever a zero-width joiner ties on.
bool continues(char32_t c) {
  return (c >= 0x300 && c <= 0x36F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
         (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) ||
         (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F) ||
         (c >= 0xE0100 && c <= 0xE01EF) || c == 0x200D;
}

// The code point at i and its length; a stray byte counts as one character of its own.
std::pair<char32_t, size_t> decode(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (i + len > s.size()) return {b, 1};
  char32_t c = len == 1 ? b : b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return {b, 1};
    c = (c << 6) | (cb & 0x3F);
  }
  return {c, len};
}

// Writes one of the two controller files; the reason (also logged) when it could not.
std::optional<std::string> save(Core& core, const char* name, const JS& value) {
  std::string error;
  if (SettingsFile::write(Support::dir() + "/" + name, Core::pretty(value, 2), &error))
    return std::nullopt;
  if (core.log) core.log(std::string("не сохранил ") + name + " (" + error + ")");
  return error;
}

// A controller file that could not be read before is read again before it is saved: what is
// held stays, the file adds the rest.
void readAgain(Core& core, const char* name, JS& held) {
  if (!SettingsFile::unread(Support::dir() + "/" + name)) return;
  SettingsFile::addMissing(held, Controllers::load(name, core.log));
}

// The reply of a save that failed: not ok, why, and the route's own fields.
JS notSaved(const std::string& error, JS::Object fields = {}) {
  JS::Object o{{"ok", false}, {"error", error}};
  for (auto& f : fields) o.push_back(std::move(f));
  return JS(std::move(o));
}

JS::Object pairsOf(const JS& v) { return v.object() ? *v.object() : JS::Object{}; }

bool primary(const Core& core, const std::string& name) {
  return core.ctl->isPrimary && core.ctl->isPrimary(name);
}

// A query's decimal integer (an optional sign, then digits only), clamped to a small range
// that keeps its side of every clamp the EQ watcher applies; 0 when it is none or too long
// for 64 bits.
int decimal(std::string_view t) {
  if (t.size() > 1 && t[0] == '+' && t[1] != '-') t.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return 0;
  return static_cast<int>(std::clamp<int64_t>(v, -1000, 1000));
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  return std::string(s.substr(a, s.find_last_not_of(ws) - a + 1));
}

}  // namespace

std::string ControllerRoutes::cut(std::string_view text, size_t n) {
  size_t i = 0, chars = 0;
  bool joined = false;
  while (i < text.size()) {
    auto [c, len] = decode(text, i);
    if (!continues(c) && !joined) {
      if (chars == n) break;
      ++chars;
    }
    joined = c == 0x200D;
    i += len;
  }
  return std::string(text.substr(0, i));
}

JS ControllerRoutes::cleanMap(const JS& v) {
  static const std::regex KEY("^[nc]:\\d{1,2}:\\d{1,3}$");
  const auto& kinds = Functions::KIND();
  JS::Object bind;
  if (const JS* b = v["bind"]; b && b->object())
    for (const auto& [key, id] : *b->object())
      if (std::regex_match(key, KEY) && id.string() && kinds.count(*id.string()))
        bind.emplace_back(key, id);
  JS::Object out{{"bind", JS(std::move(bind))}};
  const JS* keys = v["keys"];
  int64_t ch = keys ? jsInt32((*keys)["ch"]) : 0;
  if (ch >= 1 && ch <= 16) out.emplace_back("keys", JS(JS::Object{{"ch", ch}}));
  return JS(std::move(out));
}

void ControllerRoutes::list(Core& core, const HttpReq&, HttpReply reply) {
  const Controllers& ctl = *core.ctl;
  JS::Array inputs, pads, functions, prim, channels;
  for (const auto& name : ctl.inputs) {
    inputs.push_back(JS(name));
    if (primary(core, name)) prim.push_back(JS(name));
  }
  for (const auto& p : ctl.pads) pads.push_back(Wifi::toJS(p));
  for (const auto& f : Functions::ALL())
    functions.push_back(
        JS(JS::Object{{"id", f.id}, {"group", f.group}, {"label", f.label}, {"kind", f.kind}}));
  if (ctl.seratoListens)
    for (int ch : ctl.seratoListens()) channels.push_back(JS(ch));
  reply(200, JS(JS::Object{{"inputs", JS(std::move(inputs))},
                           {"maps", ctl.maps},
                           {"roles", ctl.roles},
                           {"pads", JS(std::move(pads))},
                           {"functions", JS(std::move(functions))},
                           {"learning", JS::s(ctl.learn.name)},
                           {"primary", JS(std::move(prim))},
                           {"seratoChannels", JS(std::move(channels))}}));
}

void ControllerRoutes::events(Core& core, const HttpReq& req, HttpReply reply) {
  const int64_t since = Functions::jsInt(req.param("since"));
  auto& learn = core.ctl->learn;
  const double now = nowMs();
  if (learn.name && now - learn.at > LEARN_IDLE_MS)
    core.setLearn(std::nullopt);
  else
    learn.at = now;
  JS::Array list;
  for (const auto& e : learn.events)
    if (e.i > since) list.push_back(JS(JS::Object{{"i", e.i}, {"m", Wifi::toJS(e.m)}}));
  reply(200, JS(JS::Object{{"learning", JS::s(learn.name)}, {"events", JS(std::move(list))}}));
}

void ControllerRoutes::learn(Core& core, const HttpReq& req, HttpReply reply) {
  const std::string name = cut(req.param("name"), NAME_CHARS);
  if (name.empty()) {
    core.setLearn(std::nullopt);
    return reply(200, ok(true));
  }
  if (primary(core, name)) return reply(200, JS(JS::Object{{"ok", false}, {"primary", true}}));
  core.setLearn(name);
  reply(200, ok(true));
}

void ControllerRoutes::map(Core& core, const HttpReq& req, HttpReply reply) {
  const std::string text = trim(req.body);
  const std::string name = cut(req.param("name"), NAME_CHARS);
  if (name.empty()) return reply(200, ok(false));
  std::optional<JS> parsed;
  if (!text.empty()) {
    if (primary(core, name)) return reply(200, JS(JS::Object{{"ok", false}, {"primary", true}}));
    parsed = JS::parse(text);
    if (!parsed) return reply(200, ok(false));
  }
  readAgain(core, "controller-maps.json", core.ctl->maps);
  JS::Object entries = pairsOf(core.ctl->maps);
  const bool removing = !parsed || parsed->isNull();
  JS stored;
  if (removing) {
    std::erase_if(entries, [&](const auto& p) { return p.first == name; });
  } else {
    stored = cleanMap(*parsed);
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const auto& p) { return p.first == name; });
    if (it != entries.end())
      it->second = stored;
    else
      entries.emplace_back(name, stored);
  }
  // Only what is on disk takes effect: a map that could not be saved changes nothing.
  JS maps(std::move(entries));
  if (auto error = save(core, "controller-maps.json", maps))
    return reply(200, notSaved(*error, {{"map", stored}}));
  core.ctl->maps = std::move(maps);
  if (core.wifi) core.wifi->toBridge({{"maps", core.ctl->maps}});
  std::string line = "контроллер «" + name + "»: ";
  if (removing) {
    line += "привязки удалены";
  } else {
    const JS* bind = stored["bind"];
    line += std::to_string(bind && bind->object() ? bind->object()->size() : 0) + " привязок";
    if (stored["keys"]) line += " + клавиши";
  }
  if (core.log) core.log(line);
  reply(200, JS(JS::Object{{"ok", true}, {"map", stored}}));
}

void ControllerRoutes::role(Core& core, const HttpReq& req, HttpReply reply) {
  const std::string name = cut(req.param("name"), ROLE_NAME_CHARS);
  const std::string role = req.param("role");
  if (name.empty() || (role != "deck1" && role != "deck2" && role != "screen"))
    return reply(200, ok(false));
  readAgain(core, "controllers.json", core.ctl->roles);
  JS::Object entries = pairsOf(core.ctl->roles);
  std::erase_if(entries, [&](const auto& p) { return p.first == name; });
  if (role != "screen") entries.emplace_back(name, role);
  JS roles(std::move(entries));
  if (auto error = save(core, "controllers.json", roles)) return reply(200, notSaved(*error));
  core.ctl->roles = std::move(roles);
  if (core.wifi) core.wifi->toBridge({{"roles", core.ctl->roles}});
  if (core.log)
    core.log("контроллер «" + name + "» — " +
             (role == "screen"  ? "как экран"
              : role == "deck1" ? "DECK 1"
                                : "DECK 2"));
  reply(200, ok(true));
}

// Without an EQ watcher (the MIDI side joins once the MIDI server has answered) the status is
// null, no knob can be learned, and a forget goes to the file the watcher will read.
void ControllerRoutes::eq(Core& core, const HttpReq&, HttpReply reply) {
  reply(200, core.eqWatch ? core.eqWatch->status() : JS());
}

void ControllerRoutes::eqLearn(Core& core, const HttpReq& req, HttpReply reply) {
  const std::string name = cut(req.param("name"), NAME_CHARS);
  if (!core.eqWatch) {
    // A stop holds already: nothing is being learned.
    if (name.empty()) return reply(200, ok(true));
    return reply(200, notSaved("the MIDI server has not answered yet"));
  }
  core.eqWatch->startLearn(name.empty() ? std::nullopt : std::optional<std::string>(name),
                           decimal(req.param("deck")), decimal(req.param("band")));
  reply(200, ok(true));
}

void ControllerRoutes::eqForget(Core& core, const HttpReq& req, HttpReply reply) {
  const std::string name = cut(req.param("name"), NAME_CHARS);
  std::optional<std::string> error;
  if (core.eqWatch)
    error = core.eqWatch->forget(name);
  else
    error = EqWatch::forgetSaved(name, [&core](std::string_view line) {
      if (core.log) core.log(line);
    });
  if (error) return reply(200, notSaved(*error));
  reply(200, ok(true));
}

}  // namespace marovek

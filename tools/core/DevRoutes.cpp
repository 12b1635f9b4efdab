/*
 * Turns query text and request bodies into calls on the Core passed in and answers as JSON or with
 * a bare status. The parsing helpers come first: hex text becomes bytes, decimal text a double,
 * and wholeOf narrows a double to an integer. The handlers keep no request state of their own;
 * effects land in parts of the core such as its session, Bridge child or sequencer, and feed gives
 * a snapshot of the decks. aci replies from its query's callback, the others before they return.
 */
#include "tools/core/DevRoutes.h"

#include <charconv>
#include <cmath>
#include <regex>
#include <string>
#include <utility>

#include "platform/Clock.h"
#include "tools/core/Core.h"
#include "tools/core/Wifi.h"
#include "tools/core/nav/Lib.h"
#include "tools/core/sensing/EqWatch.h"
#include "tools/core/serato/RemoteSession.h"

namespace marovek {

namespace {

JS ok() { return JS(JS::Object{{"ok", true}}); }

// A finite number that fits a signed 64-bit integer, truncated; nothing otherwise.
std::optional<int64_t> wholeOf(std::optional<double> v) {
  // The upper bound is excluded because 2^63 is one more than the type can hold; -2^63 itself
  // fits. NaN and infinities are turned away first.
  if (!v || !std::isfinite(*v) || *v < -9223372036854775808.0 || *v >= 9223372036854775808.0)
    return std::nullopt;
  return static_cast<int64_t>(std::trunc(*v));
}

// A number parameter: 0 when absent; nothing when present but unusable.
std::optional<int64_t> intParam(const HttpReq& req, const char* name) {
  if (!req.query.count(name)) return 0;
  auto v = DevRoutes::number(req.param(name));
  if (!v) return 0;
  return wholeOf(v);
}

JS region(const Deck& d) {
  // A loop that is off, or on without a known region, gives an empty array rather than null.
  if (!d.loopOn || !d.loopRegion) return JS(JS::Array{});
  return JS(JS::Array{JS(d.loopRegion->s), JS(d.loopRegion->e)});
}

}  // namespace

// The whole text must be used up, so "12px" gives nothing, and so does "1e999", which overflows.
// One leading plus is removed because from_chars refuses it. "inf" and "nan" do parse, so callers
// that need a finite value must check for it.
std::optional<double> DevRoutes::number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  double v = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Characters that are no hex digit are skipped, even between the two digits of a byte: "9A:3f"
// gives 0x9A 0x3F. The 0 of an "0x" prefix does count as a digit, so "0x90" gives 0x09 and the
// last 0 is dropped.
std::vector<uint8_t> DevRoutes::hexBytes(std::string_view text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) continue;
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + d));
      high = -1;
    }
  }
  return out;
}

void DevRoutes::aci(Core& core, const HttpReq& req, HttpReply reply) {
  static const std::regex NAME("^[a-z0-9_]{2,64}$");
  const std::string name = req.param("name");
  auto deck = intParam(req, "deck");
  auto slot = intParam(req, "slot");
  auto set = intParam(req, "set");
  if (!std::regex_match(name, NAME) || !deck || !slot || !set) return reply(400, std::nullopt);
  // The callback takes copies of the name and the reply, as it may run after this call has
  // returned.
  core.queryAci(name, *deck, *slot, *set, [name, reply](Core::AciResult r) {
    JS::Object out{{"name", name}};
    switch (r.kind) {
      case Core::AciResult::Kind::value:
        out.emplace_back("value", r.value);
        break;
      case Core::AciResult::Kind::notConnected:
        out.emplace_back("error", "serato-not-connected");
        break;
      case Core::AciResult::Kind::noReply:
        out.emplace_back("noReply", true);
        break;
      case Core::AciResult::Kind::invalid:
        out.emplace_back("invalid", true);
        break;
    }
    reply(200, JS(std::move(out)));
  });
}

void DevRoutes::midi(Core& core, const HttpReq& req, HttpReply reply) {
  auto bytes = hexBytes(req.body);
  JS::Array messages;
  // Three bytes make one message, with no check of their values: seven bytes give two messages and
  // the seventh is left out.
  for (size_t i = 0; i + 3 <= bytes.size(); i += 3)
    messages.push_back(JS(JS::Array{JS(bytes[i]), JS(bytes[i + 1]), JS(bytes[i + 2])}));
  // The Bridge clamps the gap itself; a value JSON cannot carry goes as 0.
  double gap = number(req.param("gap")).value_or(0);
  if (!std::isfinite(gap)) gap = 0;
  if (core.wifi) core.wifi->toBridge({{"midi", JS(std::move(messages))}, {"gap", gap}});
  reply(200, ok());
}

void DevRoutes::feed(Core& core, const HttpReq&, HttpReply reply) {
  JS::Array decks;
  for (size_t index = 0; index < core.decks.size(); ++index) {
    const Deck& d = *core.decks[index];
    JS grid;
    if (d.grid) {
      // The marks are flattened, three numbers in a row for each, so two marks give an array of
      // six.
      JS::Array flat;
      for (const auto& m : d.grid->marks) {
        flat.push_back(JS(m.t));
        flat.push_back(JS(m.beat));
        flat.push_back(JS(m.bpm));
      }
      grid = JS(std::move(flat));
    }
    JS::Array stems;
    for (double s : d.stems) stems.push_back(JS(s));
    JS eq = core.eqWatch ? core.eqWatch->row(static_cast<int>(index)) : JS();
    decks.push_back(JS(JS::Object{{"file", d.file},
                                  {"title", d.title},
                                  {"artist", d.artist},
                                  {"pos", d.pos},
                                  {"posAt", d.posAt},
                                  {"play", d.play},
                                  {"pitch", d.pitch},
                                  {"kl", d.keylock},
                                  {"bpm", d.bpm},
                                  {"uf", JS::n(d.upfader)},
                                  {"eq", std::move(eq)},
                                  {"grid", grid},
                                  {"st", JS(std::move(stems))},
                                  {"lp", region(d)},
                                  {"fa", d.fxAssign ? JS::nums(*d.fxAssign) : JS()}}));
  }
  JS xf = core.decks.empty() ? JS() : JS::n(core.decks.front()->crossfader);
  reply(200, JS(JS::Object{{"now", nowMs()}, {"xf", xf}, {"decks", JS(std::move(decks))}}));
}

void DevRoutes::phoneknob(Core& core, const HttpReq& req, HttpReply reply) {
  JS::Array turns;
  std::string_view body = req.body;
  size_t i = 0;
  // Pieces are split at single spaces, and those that are no whole number are left out: "+3 -2 x"
  // gives 3 and -2. Stepping past `end` moves beyond the body after the last piece, which ends the
  // loop.
  while (i < body.size()) {
    size_t end = body.find(' ', i);
    if (end == std::string_view::npos) end = body.size();
    std::string_view piece = body.substr(i, end - i);
    int64_t v = 0;
    if (!piece.empty()) {
      if (piece.front() == '+') piece.remove_prefix(1);
      auto [p, error] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
      if (error == std::errc() && p == piece.data() + piece.size()) turns.push_back(JS(v));
    }
    i = end + 1;
  }
  if (core.wifi) core.wifi->toBridge({{"phoneknob", JS(std::move(turns))}});
  reply(200, ok());
}

// No library navigator in this build.
void DevRoutes::libstate(Core& core, const HttpReq&, HttpReply reply) {
  reply(200, core.lib ? core.lib->debugState() : JS());
}

void DevRoutes::sortset(Core& core, const HttpReq& req, HttpReply reply) {
  if (!core.paired() || !core.serato->session) return reply(400, std::nullopt);
  const std::string name = req.param("name");
  if (name != "sort_by" && name != "sort_direction") return reply(400, std::nullopt);
  auto v = req.query.count("v") ? number(req.param("v")) : std::nullopt;
  // NaN is refused here; an infinity gets through as a float, while the int branch's range test
  // refuses it.
  if (!v || std::isnan(*v)) return reply(400, std::nullopt);
  const bool isInt = req.query.count("int") > 0;
  OSCArg last = static_cast<float>(*v);
  if (isInt) {
    // Tested after truncation, so 2147483647.9 passes and is sent as 2147483647.
    if (!(std::trunc(*v) >= -2147483648.0 && std::trunc(*v) <= 2147483647.0))
      return reply(400, std::nullopt);
    last = static_cast<int32_t>(std::trunc(*v));
  }
  core.serato->session->send(
      OSCMessage("/Control/ACI/" + name, {int32_t{0}, int32_t{0}, int32_t{0}, last}));
  // A real with at least one decimal, as 1.0 or 2.5.
  std::string shown = JS(*v).text();
  if (std::isfinite(*v) && std::trunc(*v) == *v && shown.find('e') == std::string::npos)
    shown += ".0";
  core.log("SORT проба: " + name + " = " + shown + (isInt ? " (int)" : ""));
  reply(200, ok());
}

void DevRoutes::seek(Core& core, const HttpReq& req, HttpReply reply) {
  // Decks count from 0 here. Text that is no number, a fraction such as 0.5 and an infinity become
  // -1, which ends in the error reply.
  auto n = number(req.param("deck"));
  const int64_t deck =
      n && *n == std::trunc(*n) && std::isfinite(*n) ? wholeOf(n).value_or(-1) : -1;
  const double delta = number(req.param("delta")).value_or(NAN);
  // Moves a paused deck alone: play must be exactly 0, so NaN counts as playing.
  if ((deck == 0 || deck == 1) && core.decks[static_cast<size_t>(deck)]->play == 0) {
    if (auto r = core.seekBy(static_cast<int>(deck), delta))
      return reply(200, JS(JS::Object{{"from", r->first}, {"to", r->second}}));
    return reply(200, JS(JS::Object{{"error", "нет трека/связи или |delta| > 2"}}));
  }
  reply(200, JS(JS::Object{{"error", "deck 0/1, на паузе"}}));
}

void DevRoutes::seq(Core& core, const HttpReq& req, HttpReply reply) {
  auto body = JS::parse(req.body);
  if (!body) return reply(400, std::nullopt);
  // The whole body goes to setSeq, not just "s", and before "run" is looked at, so a request with
  // both sets the sequence first. A JSON null counts as absent.
  if (const JS* s = (*body)["s"]; s && !s->isNull()) core.seq->setSeq(*body);
  if (const JS* run = (*body)["run"]; run && !run->isNull()) core.seq->runSeq(jsNum(run) != 0);
  reply(200, JS(JS::Object{{"ok", true}, {"master", core.seq->master}}));
}

void DevRoutes::phone(Core& core, const HttpReq& req, HttpReply reply) {
  auto bytes = hexBytes(req.body);
  const std::string from = req.query.count("from") ? req.param("from") : "test";
  core.phoneCommand(bytes, from);
  reply(200, ok());
}

}  // namespace marovek

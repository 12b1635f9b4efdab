#include "tools/core/phone/SeqState.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/Text.h"
#include "shared/Support.h"

namespace marovek {

namespace {

std::string fit(std::string s) {
  if (s.size() > SeqState::DIGITS) s.resize(SeqState::DIGITS);
  s.append(SeqState::DIGITS - s.size(), '0');
  return s;
}

// Per-track values: an array gives entry i, anything else the same value for every track.
std::vector<std::optional<double>> perTrack(const JS* v) {
  std::vector<std::optional<double>> out;
  const JS::Array* a = v ? v->array() : nullptr;
  for (size_t i = 0; i < SeqState::TRACKS; ++i) {
    if (a)
      out.push_back(i < a->size() ? jsNumOpt(&(*a)[i]) : std::nullopt);
    else
      out.push_back(jsNumOpt(v));
  }
  return out;
}

// 0 for what is not a number, then clamped to 0...100.
double percent(std::optional<double> x) {
  if (!x || std::isnan(*x) || *x < 0) return 0;
  return std::min(*x, 100.0);
}

// 0 for what is not a positive number, else min(x, 100) / 100.
double fraction(std::optional<double> x) {
  if (!x || !(*x > 0)) return 0;
  return std::min(*x, 100.0) / 100;
}

int64_t loopLength(const JS* l) {
  int64_t n = jsInt32(l);
  if (n == 0) n = 16;
  return std::clamp<int64_t>(n, 1, 16);
}

}  // namespace

const std::string& SeqState::EMPTY() {
  static const std::string empty(DIGITS, '0');
  return empty;
}

std::string SeqState::file() { return Support::dir() + "/stepseq.json"; }

JS SeqState::defaultBank() {
  return JS(JS::Object{
      {"cur", 0}, {"pats", JS(JS::Array(PATTERNS, JS()))}, {"m", 0}, {"so", -1}, {"v", JS()}});
}

bool SeqState::anyDigit(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return (c >= '1' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<JS> SeqState::cleanPat(const JS* p) {
  std::string s = p ? jsStr((*p)["s"]) : std::string();
  if (!anyDigit(s)) return std::nullopt;
  JS::Array sh;
  for (auto x : perTrack(p ? (*p)["sh"] : nullptr)) sh.push_back(JS(percent(x)));
  JS::Object out{{"s", fit(std::move(s))},
                 {"l", static_cast<double>(loopLength(p ? (*p)["l"] : nullptr))},
                 {"sh", JS(std::move(sh))}};
  std::string mk = p ? jsStr((*p)["mk"]) : std::string();
  if (anyDigit(mk)) out.emplace_back("mk", fit(std::move(mk)));
  return JS(std::move(out));
}

void SeqState::bankSet(const std::string& key, JS value) {
  JS::Object pairs = bank.object() ? *bank.object() : JS::Object{};
  auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == key; });
  if (it != pairs.end())
    it->second = std::move(value);
  else
    pairs.emplace_back(key, std::move(value));
  bank = JS(std::move(pairs));
}

const JS* SeqState::pat(int64_t i) const {
  const JS::Array* pats = bank["pats"] ? bank["pats"]->array() : nullptr;
  if (!pats || i < 0 || i >= static_cast<int64_t>(pats->size())) return nullptr;
  const JS& p = (*pats)[static_cast<size_t>(i)];
  return p.isNull() ? nullptr : &p;
}

void SeqState::setPat(int i, std::optional<JS> p) {
  if (i < 0 || i >= PATTERNS) return;
  const JS* old = bank["pats"];
  JS::Array pats = old && old->array() ? *old->array() : JS::Array(PATTERNS, JS());
  if (pats.size() < PATTERNS) pats.resize(PATTERNS, JS());
  pats[static_cast<size_t>(i)] = p ? std::move(*p) : JS();
  bankSet("pats", JS(std::move(pats)));
}

int SeqState::cur() const {
  double c = jsNum(bank["cur"]);
  if (std::isnan(c)) return 0;
  return static_cast<int>(std::clamp(std::trunc(c), 0.0, static_cast<double>(PATTERNS - 1)));
}

std::string SeqState::bankText() const {
  JS::Object pairs = bank.object() ? *bank.object() : JS::Object{};
  std::erase_if(pairs, [](const auto& p) { return p.first == "fresh"; });
  pairs.emplace_back("fresh", fresh && !touched);
  return JS(std::move(pairs)).text();
}

JS SeqState::playObject() const {
  // A "cur" that is not a number plays nothing rather than a guessed pattern.
  double c = jsNum(bank["cur"]);
  const JS* p = std::isfinite(c) ? pat(static_cast<int64_t>(std::trunc(c))) : nullptr;
  auto member = [&](std::string_view key) -> const JS* { return p ? (*p)[key] : nullptr; };
  auto bankValue = [&](std::string_view key) {
    const JS* v = bank[key];
    return v ? *v : JS();
  };
  const JS* s = member("s");
  const JS* mk = member("mk");
  const JS* l = member("l");
  const JS* sh = member("sh");
  return JS(JS::Object{{"s", s && s->string() ? *s : JS(EMPTY())},
                       {"mk", mk ? *mk : JS()},
                       {"l", l ? *l : JS(16)},
                       {"sh", sh ? *sh : JS(JS::Array(TRACKS, JS(0)))},
                       {"m", bankValue("m")},
                       {"so", bankValue("so")},
                       {"v", bankValue("v")}});
}

JS SeqState::seqObject(const JS& o) {
  const std::string s = jsStr(o["s"]);
  const std::string k = jsStr(o["mk"]);
  auto digit = [](const std::string& text, size_t i) {
    int d = i < text.size() ? hexDigit(text[i]) : -1;
    return d < 0 ? 0 : d;
  };
  JS::Array tracks;
  for (size_t t = 0; t < TRACKS; ++t) {
    JS::Array steps;
    for (size_t st = 0; st < STEPS; ++st) {
      size_t i = t * STEPS + st;
      int d = digit(s, i);
      steps.push_back(JS(JS::Object{{"on", (d & 1) != 0},
                                    {"accent", (d & 2) != 0},
                                    {"sub", (d >> 2) + 1},
                                    {"mask", digit(k, i)}}));
    }
    tracks.push_back(JS(std::move(steps)));
  }
  const int64_t m = jsInt32(o["m"]);
  JS::Array muted, shuffle;
  for (int t = 0; t < TRACKS; ++t) muted.push_back(JS(((m >> t) & 1) != 0));
  for (auto x : perTrack(o["sh"])) shuffle.push_back(JS(fraction(x)));
  JS volume;
  if (const JS* v = o["v"]; v && v->array() && v->array()->size() == TRACKS) {
    JS::Array vs;
    for (const auto& x : *v->array()) vs.push_back(JS(fraction(jsNumOpt(&x))));
    volume = JS(std::move(vs));
  }
  JS solo;
  if (auto so = jsNumOpt(o["so"]); so && *so >= 0 && *so < TRACKS) solo = JS(*so);
  return JS(JS::Object{{"tracks", JS(std::move(tracks))},
                       {"lastStep", static_cast<double>(loopLength(o["l"]))},
                       {"shuffle", JS(std::move(shuffle))},
                       {"muted", JS(std::move(muted))},
                       {"solo", solo},
                       {"volume", volume}});
}

double SeqState::barWait(double beat, double bpm) {
  return (std::ceil(beat / 4) * 4 - beat) * 60000 / bpm;
}

}  // namespace marovek

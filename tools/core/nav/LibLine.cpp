// The line of the watcher's reports and the jobs' alignments that wait while a big panel's
// alignment is placed aside: taken in the order they came, outdated screens folded into the
// newest, and bounded.
#include <algorithm>
#include <initializer_list>
#include <iterator>

#include "tools/core/nav/Lib.h"

namespace marovek {

namespace {

// The pairs of `o` under the given keys, in their order.
JS only(const JS& o, std::initializer_list<std::string_view> keys) {
  JS::Object out;
  if (const JS::Object* obj = o.object())
    for (const auto& [k, v] : *obj)
      if (std::find(keys.begin(), keys.end(), k) != keys.end()) out.emplace_back(k, v);
  return JS(std::move(out));
}

// `o` without its pairs under `key`.
JS without(const JS& o, std::string_view key) {
  JS::Object out;
  if (const JS::Object* obj = o.object())
    for (const auto& [k, v] : *obj)
      if (k != key) out.emplace_back(k, v);
  return JS(std::move(out));
}

// The pairs of `later` over those of `earlier`: one of the same key is replaced.
JS over(const std::optional<JS>& earlier, const JS& later) {
  JS::Object out;
  if (earlier && earlier->object()) out = *earlier->object();
  if (const JS::Object* obj = later.object())
    for (const auto& [k, v] : *obj) {
      std::erase_if(out, [&k](const JS::Pair& p) { return p.first == k; });
      out.emplace_back(k, v);
    }
  return JS(std::move(out));
}

std::optional<JS> unlessEmpty(JS o) {
  if (!o.object() || o.object()->empty()) return std::nullopt;
  return o;
}

// The track reading a report's handling takes: a highlight move takes none.
const std::string* trackOf(const JS& o) {
  if (Lib::isMove(o)) return nullptr;
  const JS* t = o["t"];
  return t ? t->string() : nullptr;
}

}  // namespace

const JS::Array* Lib::screenOf(const JS& o, double* selY) {
  const JS* c = o["c"];
  const JS* rcv = o["rc"];
  const JS::Array* rc = rcv ? rcv->array() : nullptr;
  const JS* syv = o["sy"];
  const double sy = syv && syv->number() ? *syv->number() : -1;
  if (!c || !c->string() || !rc || !(sy >= 0)) return nullptr;
  if (!std::all_of(rc->begin(), rc->end(), [](const JS& r) { return r.array(); })) return nullptr;
  if (selY) *selY = sy;
  return rc;
}

bool Lib::isMove(const JS& o) {
  return o["cy"] && o["cy"]->number() && int32Of(o["fs"]) && !o["c"];
}

void Lib::lineUp(JS report) {
  auto isScreen = [](const Waiting& w) { return w.report && screenOf(*w.report); };
  if (screenOf(report)) {
    // A screen still waiting is outdated by this one, which sets everything its placement would
    // (highlight, crate, anchor): it keeps only its focus and error, where it stands. The track
    // readings from it on are older than this report's, which takes the newest of them when
    // it has none of its own; a reading left in between would be matched against the crate
    // from before the outdated screen.
    auto from = std::find_if(alignLine.begin(), alignLine.end(), isScreen);
    if (from != alignLine.end()) {
      std::optional<std::string> newest;
      for (auto it = from; it != alignLine.end(); ++it)
        for (const auto* o : {&it->before, &it->report})
          if (*o && o != &from->before)
            if (const std::string* t = trackOf(**o)) newest = *t;
      if (newest && !trackOf(report)) report = over(report, JS(JS::Object{{"t", *newest}}));
      for (auto it = from; it != alignLine.end();) {
        if (it->before && it != from) it->before = unlessEmpty(without(*it->before, "t"));
        if (it->report)
          it->report = unlessEmpty(screenOf(*it->report) ? only(*it->report, {"f", "err"})
                                                         : without(*it->report, "t"));
        if (!it->run && !it->before && !it->report)
          it = alignLine.erase(it);
        else
          ++it;
      }
    }
  }
  alignLine.push_back(Waiting{std::nullopt, std::move(report), nullptr});

  size_t reports = static_cast<size_t>(
      std::count_if(alignLine.begin(), alignLine.end(), [](const Waiting& w) { return !w.run; }));
  for (auto it = alignLine.begin(); reports > LINE_BOUND && it != alignLine.end();) {
    auto next = std::next(it);
    // What a job waits for keeps its place, and nothing is carried past it.
    if (it->run || next == alignLine.end() || next->run) {
      it = next;
      continue;
    }
    JS kept(JS::Object{});
    if (it->report)
      kept = trackOf(*it->report) ? only(*it->report, {"f", "t", "err"})
                                  : only(*it->report, {"f", "err"});
    JS carried = over(it->before, kept);
    if (next->before) carried = over(carried, *next->before);
    next->before = unlessEmpty(std::move(carried));
    it = alignLine.erase(it);
    --reports;
  }
}

void Lib::takeTurns() {
  // A job resumed by an alignment may ask for another: it goes behind what waits, and this
  // loop takes it in its turn.
  if (turning) return;
  turning = true;
  while (!alignBusy && !alignLine.empty()) {
    Waiting w = std::move(alignLine.front());
    alignLine.pop_front();
    if (w.run) {
      alignStart(w.run);
      continue;
    }
    if (w.before) watchReport(std::make_shared<const JS>(std::move(*w.before)));
    if (w.report) watchReport(std::make_shared<const JS>(std::move(*w.report)));
  }
  turning = false;
}

}  // namespace marovek

#include "tools/core/Wifi.h"

#include <algorithm>
#include <set>

namespace marovek {

void Wifi::stop() { stopping = true; }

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
    if (!o) return JS(JS::Array{});
    out.push_back(toJSOrdered(*o, {"note", "p"}));
  }
  return JS(std::move(out));
}

}  // namespace marovek

#include "link/Trusted.h"

namespace marovek::link {

JS sortedKeys(const JS& value) {
  if (const auto* a = value.array()) {
    JS::Array out;
    out.reserve(a->size());
    for (const auto& v : *a) out.push_back(sortedKeys(v));
    return JS(std::move(out));
  }
  if (const auto* o = value.object()) {
    std::map<std::string, JS> sorted;
    for (const auto& [k, v] : *o) sorted[k] = sortedKeys(v);
    JS::Object out(sorted.begin(), sorted.end());
    return JS(std::move(out));
  }
  return value;
}

TrustedMap parseTrusted(std::string_view text) {
  TrustedMap out;
  auto v = JS::parse(text);
  const auto* top = v ? v->object() : nullptr;
  if (!top) return {};
  for (const auto& [id, entry] : *top) {
    const auto* fields = entry.object();
    if (!fields) return {};
    Entry e;
    for (const auto& [k, f] : *fields) e[k] = f;
    out[id] = std::move(e);
  }
  return out;
}

std::string trustedText(const TrustedMap& trusted) {
  JS::Object top;
  for (const auto& [id, entry] : trusted) {
    JS::Object fields;
    for (const auto& [k, v] : entry) fields.emplace_back(k, sortedKeys(v));
    top.emplace_back(id, JS(std::move(fields)));
  }
  return JS::pretty(JS(std::move(top)), 2);
}

}  // namespace marovek::link

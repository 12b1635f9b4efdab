/*
 * Reads the text of the trusted devices into sorted maps and writes such maps back as text.
 * readTrusted() does the full reading, and parseTrusted() keeps only its devices. Values stay JS
 * throughout, so fields this code does not know survive a read and a write.
 */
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
    // Assignment, unlike emplace, lets a later duplicate replace the earlier value.
    for (const auto& [k, v] : *o) sorted[k] = sortedKeys(v);
    JS::Object out(sorted.begin(), sorted.end());
    return JS(std::move(out));
  }
  return value;
}

TrustedMap trustedOf(const JS& value) {
  TrustedMap out;
  if (const auto* top = value.object())
    for (const auto& [id, entry] : *top) {
      const auto* fields = entry.object();
      if (!fields) {
        out.erase(id);  // a later duplicate wins, also when it is a bad one
        continue;
      }
      Entry e;
      for (const auto& [k, f] : *fields) e[k] = f;
      out[id] = std::move(e);
    }
  return out;
}

TrustedRead readTrusted(std::string_view text) {
  TrustedRead out;
  auto v = JS::parse(text);
  // The flag tells an unusable text from a valid "{}", since both give no devices.
  if (!v || !v->object()) {
    out.whole = false;
    return out;
  }
  out.devices = trustedOf(*v);
  // The map keeps no trace of entries left out, so the parsed value is walked again for their ids.
  for (const auto& [id, entry] : *v->object())
    if (!entry.object()) out.bad.push_back(id);
  return out;
}

TrustedMap parseTrusted(std::string_view text) { return readTrusted(text).devices; }

std::string trustedText(const TrustedMap& trusted) {
  JS::Object top;
  for (const auto& [id, entry] : trusted) {
    JS::Object fields;
    // Both map levels already iterate in key order; only objects nested in the values still need
    // sorting.
    for (const auto& [k, v] : entry) fields.emplace_back(k, sortedKeys(v));
    top.emplace_back(id, JS(std::move(fields)));
  }
  return JS::pretty(JS(std::move(top)), 2);
}

}  // namespace marovek::link

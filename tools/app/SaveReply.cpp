/*
 * Turns the reply to a save into a failure text, or nothing when it was kept. The checks run from
 * no reply through the HTTP status to the body's `ok`, and the core's own reason is preferred
 * wherever it gives one.
 */
#include "tools/app/SaveReply.h"

#include "shared/JS.h"

namespace marovek::app {

namespace {

// The core's reason, as one short line: a peer's text must not stretch or break the window.
std::string shown(const std::string& text) {
  constexpr size_t MAX = 200;
  std::string out;
  for (char c : text) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
  // Counted in bytes: if a three-byte character fills bytes 199 to 201, the cut moves back from
  // 200 to 199.
  if (out.size() > MAX) {
    size_t cut = MAX;
    // Not inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out = out.substr(0, cut) + "\u2026";
  }
  return out;
}

std::optional<std::string> reason(const JS* v) {
  if (!v) return std::nullopt;
  const JS* e = (*v)["error"];
  if (!e || !e->string() || e->string()->empty()) return std::nullopt;
  return shown(*e->string());
}

}  // namespace

std::optional<std::string> saveFailure(const std::optional<HttpReply>& reply) {
  if (!reply) return "the helper did not answer";
  std::optional<JS> v = JS::parse(reply->body);
  const JS* o = v && v->object() ? &*v : nullptr;
  if (reply->status < 200 || reply->status > 299)
    return reason(o).value_or("the helper answered " + std::to_string(reply->status));
  const JS* ok = o ? (*o)["ok"] : nullptr;
  // Only an explicit false is a refusal; a 2xx reply without a boolean `ok` counts as kept.
  if (!ok || ok->kind() != JS::Kind::Bool || *ok->boolean()) return std::nullopt;
  if (auto r = reason(o)) return r;
  if (const JS* p = (*o)["primary"]; p && p->kind() == JS::Kind::Bool && *p->boolean())
    return "Serato maps this controller itself";
  return "the helper did not keep it";
}

}  // namespace marovek::app

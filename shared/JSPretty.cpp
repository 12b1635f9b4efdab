/*
 * Lays a JSON value out as indented text by recursion: a container joins the pieces its members
 * return, while scalars and empty containers use the compact text().
 */
#include "shared/JS.h"

namespace marovek {

std::string JS::pretty(const JS& value, int indent, int level) {
  const JS::Object* o = value.object();
  const JS::Array* a = value.array();
  if ((!o || o->empty()) && (!a || a->empty())) return value.text();
  // With indent 2 at level 1, members are indented by 4 spaces and the closing bracket by 2.
  const std::string inner(static_cast<size_t>(indent) * (level + 1), ' ');
  const std::string outer(static_cast<size_t>(indent) * level, ' ');
  std::string out = o ? "{\n" : "[\n";
  auto line = [&](size_t i) { out += i ? ",\n" + inner : inner; };
  if (o) {
    for (size_t i = 0; i < o->size(); ++i) {
      line(i);
      quote((*o)[i].first, out);
      out += ": " + pretty((*o)[i].second, indent, level + 1);
    }
  } else {
    for (size_t i = 0; i < a->size(); ++i) {
      line(i);
      out += pretty((*a)[i], indent, level + 1);
    }
  }
  out += "\n" + outer + (o ? "}" : "]");
  return out;
}

}  // namespace marovek

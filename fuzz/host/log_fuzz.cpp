// Serato's log on arbitrary bytes: reading a chunk never crashes, every line that meets a rule
// is among the lines picked by the anchors (in order), every name read is valid UTF-8, and
// line times and the part of a chunk taken now are sane.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Text.h"
#include "tools/core/host/SeratoLog.h"

namespace SeratoLog = marovek::SeratoLog;

static void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "host log fuzz: %s\n", what);
    std::abort();
  }
}

static void utf8(const std::optional<std::string>& s) {
  if (s) check(marovek::sanitizeUtf8(*s) == *s, "a name is not valid UTF-8");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::vector<std::string_view> picked;
  SeratoLog::candidates(text, [&](std::string_view line) { picked.push_back(line); });

  size_t next = 0;
  for (size_t start = 0; start <= text.size();) {
    size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? lf : lf - start);
    SeratoLog::Line l = SeratoLog::examine(line);
    utf8(l.pair);
    utf8(l.hardware);
    utf8(l.input);
    utf8(l.invalidAci);
    if (l.hangMs) check(*l.hangMs >= 0, "a negative duration");
    if (l != SeratoLog::Line{}) {
      // Picked lines are the same views, in order.
      while (next < picked.size() && picked[next].data() < line.data()) ++next;
      check(next < picked.size() && picked[next].data() == line.data() &&
                picked[next].size() == line.size(),
            "a line that meets a rule was not picked");
    }
    double t = SeratoLog::logTime(line);
    check(std::isfinite(t), "a time that is not finite");
    if (t != 0)
      check(line.size() >= 18 && (line[0] == 'I' || line[0] == 'W' || line[0] == 'E'),
            "a time without its prefix");
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }

  SeratoLog::hardwareNames(text, [](std::string name) { utf8(name); });

  for (bool full : {false, true}) {
    size_t take = SeratoLog::takeable(text, full);
    check(take <= text.size(), "took more than the chunk");
    check(take == 0 || text[take - 1] == '\n' || (full && take == text.size()), "took half a line");
  }
  return 0;
}

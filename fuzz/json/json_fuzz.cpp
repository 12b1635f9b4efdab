// The JSON parser on arbitrary bytes: it must never crash, and every value it produces must
// survive writing and reading again unchanged (the text is then a fixed point).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "shared/JS.h"

using marovek::JS;

static void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "json fuzz: %s\n", what);
    std::abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = JS::parse(text);
  // The tolerant readers take any text as a string value.
  JS s{std::string(text)};
  (void)marovek::jsNumOpt(s);
  (void)marovek::jsInt32(s);
  if (!v) return 0;
  std::string once = v->text();
  auto again = JS::parse(once);
  check(again.has_value(), "written text does not parse");
  check(*again == *v, "value changed by writing and reading");
  check(again->text() == once, "text is not a fixed point");
  (void)marovek::jsStr(*v);
  (void)marovek::jsNum(*v);
  return 0;
}

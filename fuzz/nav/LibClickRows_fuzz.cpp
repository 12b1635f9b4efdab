// One click look: the input is the watcher's reply to "rows" (first byte picks the area: odd
// "c", the crate panel with its alignment, even "t"), then whatever the look asks next is
// answered, and a newer request ends the call at its next look. Any reply must end in a click,
// a scroll or "not found", never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/nav/NavFuzz.h"
#include "tools/core/nav/Lib.h"

using namespace marovek;

namespace {

Job awaitBool(Task<bool> t, std::optional<bool>* out) { *out = co_await t; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string area = data[0] & 1 ? "c" : "t";
  const std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);
  auto parsed = JS::parse(reply);
  auto& core = fuzzCore();
  auto lib = std::make_shared<Lib>(core);
  lib->process = [] { return std::nullopt; };
  lib->list = std::vector<PanelItem>{{"Alpha", "Alpha", 0, false, false, std::nullopt, false},
                                     {"Bravo", "Bravo", 0, false, false, std::nullopt, false},
                                     {"Charlie", "Charlie", 0, true, false, std::nullopt, false}};
  lib->listAt = 1e300;
  lib->db = true;
  lib->scroll = Lib::Scroll{};
  std::optional<bool> got;
  awaitBool(lib->clickTo(
                area, "fuzz",
                [](const std::string& t, std::optional<int>) {
                  return Lib::RowHit{t == "Bravo" || t == "7", static_cast<int>(t.size()) - 3};
                },
                9, std::nullopt),
            &got);
  JS rows = parsed ? *parsed : JS(std::string(reply));
  lib->datagram(JS(JS::Object{{"rows", rows}, {"area", area}}).text());
  lib->datagram(R"({"clicked":1})");
  lib->datagram(R"({"scrolled":1})");
  fuzzClock().advance(std::chrono::milliseconds(200));
  ++lib->chaseId;
  lib->datagram(JS(JS::Object{{"rows", JS(JS::Array{})}, {"area", area}}).text());
  fuzzClock().advance(std::chrono::milliseconds(2000));
  if (!got) __builtin_trap();
  return 0;
}

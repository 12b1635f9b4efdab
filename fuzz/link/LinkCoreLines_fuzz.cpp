// The core's lines (one JSON object per line) handled with three phones on line: one
// admitted, one admitted on standby, one only known by its id.
#include <cstddef>
#include <cstdint>

#include "fuzz/link/LinkFuzz.h"
#include "shared/LineReader.h"

using namespace marovek;
using namespace marovek::link;
using namespace marovek::link::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Link& l = fuzzLink();
  resetTrusted(l);
  std::vector<FuzzPhone> phones;
  for (int i = 0; i < 3; ++i) {
    phones.push_back(fuzzPhone(l));
    if (!phones.back().client) return 0;
  }
  admitted(phones[0], "dev");
  admitted(phones[1], "dev-2");
  phones[1].client->standby = true;
  phones[2].client->id = "dev-3";
  phones[2].client->requested = (size & 1) != 0;
  LineReader reader;
  reader.append(std::string_view(reinterpret_cast<const char*>(data), size));
  while (auto line = reader.line())
    if (auto obj = LineReader::object(*line)) l.onMessage(*obj);
  closeAll(l, phones);
  return 0;
}

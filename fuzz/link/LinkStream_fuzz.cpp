// A phone's bytes through the frame cutter and the message handler, unadmitted or admitted
// (first byte), delivered in two reads split where the second byte says.
#include <cstddef>
#include <cstdint>

#include "fuzz/link/LinkFuzz.h"

using namespace marovek::link;
using namespace marovek::link::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Link& l = fuzzLink();
  resetTrusted(l);
  std::vector<FuzzPhone> phones;
  phones.push_back(fuzzPhone(l));
  if (!phones[0].client) return 0;
  if (data[0] & 1) admitted(phones[0], "dev");
  std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  size_t cut = bytes.empty() ? 0 : data[1] % (bytes.size() + 1);
  l.received(phones[0].client, bytes.substr(0, cut));
  l.received(phones[0].client, bytes.substr(cut));
  if (data[0] & 2) l.onMessage(marovek::JS::Object{{"connect", "dev"}});
  closeAll(l, phones);
  return 0;
}

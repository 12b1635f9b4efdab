// Phone datagrams, Serato feedback and watchdog passes in any order, against a small allow
// list: op byte (low 2 bits: 0 datagram + token, 1 raw datagram, 2 time passes, 3 feedback;
// bits 2…4 pick the phone), then a length byte and the bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/bridge/BridgeFuzz.h"

using namespace marovek;
using namespace marovek::bridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::World w;
  static const std::string token = [] {
    std::string t;
    for (int i = 0; i < 16; i += 2) t += static_cast<char>(std::stoi(std::string(fuzz::TOKEN + i, 2), nullptr, 16));
    return t;
  }();
  size_t i = 0;
  while (i + 1 < size) {
    uint8_t op = data[i], n = data[i + 1];
    i += 2;
    size_t take = std::min<size_t>(n, size - i);
    std::string bytes(reinterpret_cast<const char*>(data + i), take);
    i += take;
    switch (op & 3) {
      case 0: bytes += token; [[fallthrough]];
      case 1: {
        socklen_t len;
        auto addr = fuzz::World::phone(op >> 2, &len);
        w.bridge->onPacket({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, addr,
                           len);
        break;
      }
      case 2:
        w.advance(n * 20);
        w.bridge->watchdog();
        break;
      case 3:
        w.bridge->feedback(Bytes(bytes.begin(), bytes.end()));
        break;
    }
  }
  w.advance(30000);
  w.bridge->watchdog();
  return 0;
}

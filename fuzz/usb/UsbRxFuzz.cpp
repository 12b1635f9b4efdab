// The cable link's reassembly on arbitrary words, and the packing of arbitrary messages read back.
//
// Input layout: byte 0 gives how many packets (two words) each received list holds (0: one list
// for everything); the rest is little-endian 32-bit words. The same rest, behind a phone
// message head, is also packed as the link sends it and must come back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/core/phone/Usb.h"
#include "tools/core/phone/UsbRx.h"

using namespace marovek;

namespace {

void check(bool ok) {
  if (!ok) abort();
}

void reassemble(const uint8_t* data, size_t size) {
  const size_t per = 2 * size_t(data[0]);
  std::vector<uint32_t> words((size - 1) / 4);
  if (!words.empty()) std::memcpy(words.data(), data + 1, words.size() * 4);
  UsbRx rx;
  auto on = [](UsbRx::Bytes m) {
    check(m.size() > 3 && m.size() <= UsbRx::MAX_BYTES);
    check(m[0] == 0x7D && m[1] == 'K' && m[2] == 'Q');
  };
  for (size_t i = 0; i < words.size(); i += per ? per : words.size()) {
    const size_t n = per ? std::min(per, words.size() - i) : words.size();
    rx.feed(std::span(words).subspan(i, n), on);
    check(rx.pending() <= UsbRx::MAX_BYTES);
  }
}

void roundTrip(const uint8_t* data, size_t size) {
  UsbRx::Bytes message{0x7D, 'K', 'Q'};
  message.insert(message.end(), data + 1, data + size);
  std::vector<UsbRx::Bytes> got;
  UsbRx rx;
  for (const auto& list : Usb::eventLists(message)) {
    check(list.size() == 1 && list.words().size() <= Usb::SLICE_WORDS);
    rx.feed(list.packet(0), [&](UsbRx::Bytes m) { got.push_back(std::move(m)); });
  }
  if (message.size() > 3)
    check(got.size() == 1 && got[0] == message);
  else
    check(got.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  reassemble(data, size);
  roundTrip(data, size);
  return 0;
}

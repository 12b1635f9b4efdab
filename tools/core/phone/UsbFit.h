#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace marovek {

// The cable carries one phone message as one SysEx of bounded size, while a library list of 150
// rows with long titles can be larger. Such a message is cut by rows into messages of its own
// kind that the phone reads as the same rows: "tracks" chunks are appended in order, "crates"
// chunks carry their own "off". "prep" replaces the phone's whole Prepare list, so it cannot be
// cut: it keeps the rows that fit.
struct UsbFit {
  using Bytes = std::vector<uint8_t>;

  // Longest text of a row's value once a row alone is too big: any row then fits.
  static constexpr size_t ROW_TEXT = 512;

  std::vector<Bytes> parts;  // in order, each at most the limit; empty when `message` is no list
  size_t rowsLeft = 0;       // rows of "prep" left out
  size_t rowsCut = 0;        // rows whose texts were shortened to fit alone

  // Cuts a library list message (0x7D 'K' 'Q' 0x07, Base64 of its JSON) into parts of at most
  // `limit` bytes.
  static UsbFit split(std::span<const uint8_t> message, size_t limit);
};

}  // namespace marovek

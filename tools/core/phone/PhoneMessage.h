#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/JS.h"

namespace marovek {

// The unit exchanged with the phone app, over USB SysEx and inside Link frames alike: a head
// of 0x7D 'K' 'Q' and a kind byte, then the kind's payload. Everything the core sends stays
// below 0x80 so that it fits a SysEx body as it is.
struct PhoneMessage {
  using Bytes = std::vector<uint8_t>;

  static constexpr uint8_t HEAD[3] = {0x7D, 'K', 'Q'};
  static constexpr size_t HEAD_SIZE = 4;  // with the kind byte

  // The kinds by their constant names.
  enum Kind : uint8_t {
    // Mac to phone.
    deckState = 0x01,
    waveColumns = 0x02,
    seqPlayhead = 0x03,
    samplerState = 0x04,
    seqBank = 0x05,
    padRelay = 0x06,
    libraryView = 0x07,
    waveStereo = 0x0B,
    waveMarks = 0x0C,
    deckPosition = 0x0E,
    // Phone to Mac.
    waveRequest = 0x10,
    libraryTab = 0x11,
    presetSave = 0x12,
    detectCue = 0x13,
    smcTablePlain = 0x16,
    smcTableDeflated = 0x17,
    seqPatternEdit = 0x20,
    seqRun = 0x21,
    seqBankUpload = 0x23,
    stateRequest = 0x24,
    libraryOpen = 0x25,
    libraryGotoTrack = 0x26,
    libraryGotoCrate = 0x27,
    seekNudge = 0x28,
    pitchReset = 0x29,
    pitchNudge = 0x2A,
    libraryToggleCrate = 0x2B,
    librarySearch = 0x2C,
    libraryGotoPrepare = 0x2D,
    libraryAddPrepare = 0x2E,
  };

  // n groups of seven bits, most significant first; bits above 7·n are dropped.
  static void b7(Bytes& out, uint64_t value, int n);
  static Bytes b7(uint64_t value, int n);

  // A message of that kind with nothing after the head yet.
  static Bytes head(uint8_t kind);
  // Head, then the compact text of the value as Base64.
  static Bytes json(uint8_t kind, const JS& value);
  // Head, then the text (already JSON, say) as Base64.
  static Bytes text(uint8_t kind, std::string_view text);

  // The kind of a message that starts with the head; nothing for anything else.
  static std::optional<uint8_t> kindOf(std::span<const uint8_t> message);
  // The Base64 payload of a message from the phone, decoded with every character outside the
  // alphabet skipped ('=' included); a last lone character carries no whole byte and is
  // dropped. Never fails: a message without a payload gives the empty text.
  static std::string payload(std::span<const uint8_t> message);
  static std::string decodeSkipping(std::string_view text);
  // The payload decoded strictly: only the canonical Base64 text gives a value.
  static std::optional<std::string> payloadStrict(std::span<const uint8_t> message);
};

}  // namespace marovek

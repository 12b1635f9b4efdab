#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "shared/JS.h"
#include "tools/core/phone/PacedLanes.h"
#include "tools/core/phone/PhoneMessage.h"
#include "tools/core/serato/Deck.h"

namespace marovek {

class WorkItem;

// The core's single sender towards the phones: hands every message to all outputs under one
// lock, turns deck changes into deck-state messages coalesced over 100 ms and sends waveforms
// in chunks. Main queue only, except sysex().
class PhoneOut : public std::enable_shared_from_this<PhoneOut> {
 public:
  using Bytes = PhoneMessage::Bytes;
  using Output = std::function<void(std::span<const uint8_t>)>;
  // An output's way for the messages of long lists, to the phones they are for.
  using BulkOutput = std::function<void(std::span<const uint8_t>, const BulkTo&)>;

  // Deck-state messages of the marked decks go out this long after the first mark.
  static constexpr int FLUSH_MS = 100;
  // Columns per 0x02 / 0x0B message and marks per 0x0C message.
  static constexpr int CHUNK_COLS = 1024;
  static constexpr int CHUNK_MARKS = 256;
  // The largest count the three-group column and mark fields carry.
  static constexpr int MAX_COUNT = (1 << 21) - 1;

  // The decks, none once their owner is gone; and a deck's object for the phone. Set by the
  // core.
  std::function<const std::vector<std::shared_ptr<Deck>>*()> decksOf;
  std::function<JS(int deck)> deckJSON;
  // True when a phone can receive; a test the wiring installs.
  std::function<bool()> reachable = [] { return true; };
  // Set with DUMP: gets the JSON text of every deck-state message before it is sent.
  std::function<void(std::string_view)> dump;

  // The outputs every message goes to, in order, and where an output has one, its way for
  // the messages of long lists (bulk[i] for list[i]). Safe against a concurrent sysex().
  void setOutputs(std::vector<Output> list, std::vector<BulkOutput> bulk = {});
  // Gives the message to every output, whole and in one order on all of them; any thread.
  void sysex(std::span<const uint8_t> bytes);
  // A message of a long list for the phones `to` names: through each output's bulk way where
  // it has one, so that it waits behind the other messages; an output without one takes only
  // the messages for all. Main queue.
  void sysexBulk(std::span<const uint8_t> bytes, const BulkTo& to = {});
  // The phones that take long lists at their own pace, with what they have not taken yet (set
  // by the wiring), and who is told when one of them took more (set by the list's sender).
  // Main queue.
  std::function<std::vector<PacedLanes::Phone>()> bulkLanes = [] {
    return std::vector<PacedLanes::Phone>{};
  };
  std::function<void()> onBulkRoom;

  // Marks a deck for a deck-state message; the first mark schedules the flush.
  void dirty(int deck);
  bool isDirty(int deck) const;
  // Takes the mark off without sending.
  void clean(int deck);
  // Sends the marked decks now, when a phone is reachable, and clears the marks.
  void flush();

  // The whole deck-state message of that JSON text.
  static Bytes deckMessage(std::string_view jsonText);

  // Sends the deck's waveform, if it has one and a phone is reachable.
  void sendWaveform(int deck);
  // The messages of a waveform: columns, then marks, then stereo.
  static std::vector<Bytes> waveMessages(int deck, const Wave& wave);

 private:
  std::vector<int> pending_;
  std::shared_ptr<WorkItem> timer_;
  std::mutex sendLock_;
  std::vector<Output> outputs_;
  std::vector<BulkOutput> bulk_;
};

}  // namespace marovek

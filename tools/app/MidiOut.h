// The app's own MIDI source "MAROVEK Helper", through which the preset editor plays a deck in
// Serato: the installed mapping turns its notes into the deck's key shift and hot cues.
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/midi/MidiClient.h"

namespace marovek::app {

class MidiOut {
 public:
  static constexpr const char* NAME = "MAROVEK Helper";
  // MIDI channel (from 0) of decks 1 to 4, as the installed mapping binds them.
  static const std::array<int, 4> channels;

  MidiOut() = default;
  ~MidiOut();
  MidiOut(const MidiOut&) = delete;
  MidiOut& operator=(const MidiOut&) = delete;

  // Makes the client (once) and the source, unless it exists. Without a JACK server both wait
  // for one: nothing is sent meanwhile.
  void start();
  // Releases a hot cue still held, then ends the source; the client stays.
  void stop();
  // Sets deck `deck` (0…3) to key shift `shift` and presses hot cue `cue`. Another deck, or no
  // source, sends nothing.
  void keyDown(int deck, int shift, int cue);
  void keyUp(int deck, int cue);

  const std::shared_ptr<MidiClient>& client() const { return client_; }
  MidiRef source() const { return source_; }

 private:
  void send(int channel, int note, int velocity);

  std::shared_ptr<MidiClient> client_;
  MidiRef source_ = 0;
  // The hot-cue note pressed and not yet released, with its channel.
  std::optional<std::pair<int, int>> held_;
  UMPEventList list_;
};

}  // namespace marovek::app

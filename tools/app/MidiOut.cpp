/*
 * Plays hot cues on a Serato deck by sending MIDI notes from a virtual source. start() has to come
 * first, since nothing goes out while source_ is 0. keyDown() sends the key-shift note and then
 * the cue note, and held_ remembers the cue until keyUp() or stop() ends it.
 */
#include "tools/app/MidiOut.h"

#include "tools/core/host/Mapping.h"

namespace marovek::app {

const std::array<int, 4> MidiOut::channels{
    Mapping::DECK_CHANNELS[0] - 1, Mapping::DECK_CHANNELS[1] - 1, Mapping::DECK_CHANNELS[2] - 1,
    Mapping::DECK_CHANNELS[3] - 1};

MidiOut::~MidiOut() { stop(); }

void MidiOut::start() {
  if (source_ != 0) return;
  if (!client_) client_ = MidiClient::create(NAME);
  if (client_) source_ = client_->virtualSource(NAME);
}

void MidiOut::stop() {
  if (source_ == 0) return;
  // Serato would otherwise keep the hot cue pressed after the source is gone.
  if (held_) send(held_->first, held_->second, 0);
  held_.reset();
  // The release above has to come first: send() needs a live source.
  client_->dispose(source_);
  source_ = 0;
}

void MidiOut::send(int channel, int note, int velocity) {
  if (source_ == 0) return;
  // A MIDI 1.0 note-on in one Universal MIDI Packet word: channel 0, note 60, velocity 127 gives
  // 0x20903C7F.
  uint32_t word = 0x20000000u | uint32_t(0x90 + channel) << 16 | uint32_t(note & 0x7F) << 8 |
                  uint32_t(velocity & 0x7F);
  // One list kept for every message: no allocation per note.
  list_.clear();
  list_.add(std::span<const uint32_t>(&word, 1));
  client_->received(source_, list_);
}

void MidiOut::keyDown(int deck, int shift, int cue) {
  if (deck < 0 || deck > 3 || source_ == 0) return;
  int ch = channels[static_cast<size_t>(deck)];
  int keyNote = Mapping::N::keyShift + 12 + shift;
  send(ch, keyNote, 127);
  send(ch, keyNote, 0);
  send(ch, Mapping::N::cue + cue, 127);
  held_ = std::pair{ch, Mapping::N::cue + cue};
}

void MidiOut::keyUp(int deck, int cue) {
  if (deck < 0 || deck > 3) return;
  int ch = channels[static_cast<size_t>(deck)];
  send(ch, Mapping::N::cue + cue, 0);
  if (held_ == std::pair{ch, Mapping::N::cue + cue}) held_.reset();
}

}  // namespace marovek::app

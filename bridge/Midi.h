// The Bridge's one MIDI client "MAROVEK Bridge" with its output port: virtual endpoints,
// playing MIDI 1.0 messages into a source, sending to destinations and listening to sources.
// Messages are byte lists (status first); the UMP conversion lives in shared/.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/midi/MidiClient.h"

namespace marovek::bridge {

class Midi {
 public:
  using Bytes = std::vector<uint8_t>;
  using Handler = std::function<void(const Bytes&)>;

  // Made on first use; without a JACK server every call does nothing.
  static Midi& shared();

  MidiRef virtualSource(const std::string& name);
  // Messages Serato writes to the destination, on the MIDI thread.
  MidiRef virtualDestination(const std::string& name, bool sysex, Handler on);
  void received(MidiRef source, const Bytes& bytes);
  void send(MidiRef destination, const Bytes& bytes);
  void dispose(MidiRef ref);

  // One listened source, with its own input port; ends with close().
  class Input {
   public:
    ~Input() { close(); }
    void close();

   private:
    friend class Midi;
    std::shared_ptr<MidiClient> client_;
    MidiRef port_ = 0;
    MidiRef source_ = 0;
  };
  std::unique_ptr<Input> listen(MidiRef source, bool sysex, Handler on);

  std::vector<MidiEndpoint> sources();
  std::vector<MidiEndpoint> destinations();
  // `changed` runs (on the MIDI thread) whenever endpoints appear, go or are renamed, the
  // server's going and coming included; it replaces the one set before.
  void onChange(std::function<void()> changed);

 private:
  Midi();
  struct Watch;
  // Shared with the client's change handler, which may run while the process exits.
  std::shared_ptr<Watch> watch_;
  std::shared_ptr<MidiClient> client_;
  MidiRef outPort_ = 0;
};

}  // namespace marovek::bridge

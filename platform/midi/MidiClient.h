#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/MidiEndpointName.h"
#include "shared/UMPEventList.h"

namespace marovek {

// Reference to a MIDI endpoint or port; 0 = none. Unique within the process.
using MidiRef = uint32_t;

struct MidiEndpoint {
  MidiRef ref = 0;
  // The JACK port id: no two endpoints present at the same time share it (a port made later
  // may reuse the id of one that is gone). Tells apart endpoints that carry the same name.
  uint32_t uniqueId = 0;
  std::string name;       // display name
  MidiEndpointInfo info;  // what the display name was made from
};

// A MIDI client with virtual endpoints and ports, carrying UMP event lists of MIDI 1.0 content.
//
// How this maps onto JACK MIDI, which carries MIDI 1.0 bytes between ports of clients:
//
//  - A client is a JACK client of the same name. Words are turned into MIDI 1.0 messages on the
//    way out (SysEx7 packets joined into one F0 … F7 event, also across calls) and messages
//    back into words on the way in (SysEx cut into SysEx7 packets, at most 64 words a packet).
//  - A virtual source is a JACK output port; `received` plays into it and every port connected
//    to it gets the data. A virtual destination is a JACK input port.
//  - JACK allows one port name per client, while a virtual source and destination may share a
//    name ("MAROVEK WiFi"): a taken port name gets " ~2", " ~3"… appended, and every port made
//    here carries the alias "marovek:<role>:<name>" from which listings take the display name.
//    Not every server shows an alias to other clients (PipeWire does not), and none shows it at
//    the very moment a port appears: a client made here also has a hidden port "~:marovek",
//    registered before all others, and a port of a client that has it is listed as ours under
//    its short name without the " ~2" where its alias is not seen.
//  - Input and output ports are not endpoints. An input port has an idle hidden JACK input port
//    (nothing is ever connected to it), an output port none. Every JACK port made for them has
//    a short name starting with "~" and the role "port" in its alias; listings leave out both,
//    so they never show up as sources or destinations (the "~" covers the moment before the
//    alias is set).
//  - JACK merges everything connected to one input port, while a receiver must learn which
//    source each event list came from: an input port gets one hidden JACK input port per
//    source connected to it, and each event list is handed over with the reference value given
//    when that source was connected (any value; empty when none was given). A connection lasts
//    until it is disconnected or its input port disposed: a source that goes away and comes
//    back under the same port name, or whose connection is removed from outside (a patchbay),
//    is connected again by itself.
//  - A JACK output port reaches every port connected to it, while a send goes to one
//    destination: an output port gets one hidden JACK port per destination it sends to,
//    connected to that destination only (and reconnected when the destination comes back or
//    the connection is removed from outside).
//  - Endpoints of other JACK programs are listed by their port name, prefixed by the client name
//    as a device name ("fake phone out").
//  - A client outlives its server. Without one (none yet, or it stopped, restarted, or threw
//    the client out) the client lists nothing and sends nothing, while its endpoints and ports
//    keep their references and may still be made and disposed of; about once a second it asks
//    for a server again, and when one answers it comes back with every endpoint and port under
//    its name and every connection and destination it had. The change handler hears of the
//    going and the coming as of any other.
//
// Threads: JACK's real-time callback only moves bytes between the ports and lock-free rings.
// A receive thread per client turns them into event lists and calls the receivers and the change
// handler; those should only copy what they get and hand it on. Every other call may come from
// any thread.
class MidiClient {
 public:
  using Receiver = std::function<void(const UMPEventList&)>;
  // An input port's receiver that also gets the reference value of the connection the list
  // came through (see connectSource). Event lists of different sources never share a call.
  using SourceReceiver = std::function<void(const UMPEventList&, const std::any& ref)>;
  using ChangeHandler = std::function<void()>;

  // The longest MIDI 1.0 message carried, SysEx framing included: one must fit a JACK port
  // buffer (32 KiB less its header) and a ring with its length word.
  static constexpr size_t MAX_MESSAGE = 32000;

  // Never null. Runs at once when a JACK server answers, else once one does (see above). A
  // server that answers but is held up (letting go a client that went without closing) is
  // waited for, up to about ten seconds; one that takes the connection and never answers
  // (stopped) holds the call until it does, so a queue that must stay responsive opens its
  // client on a thread of its own. `onChange` runs when endpoints appear, go or are renamed
  // anywhere, a little after the fact so that bursts come as one.
  static std::shared_ptr<MidiClient> create(const std::string& name, ChangeHandler onChange = {});
  ~MidiClient();
  MidiClient(const MidiClient&) = delete;
  MidiClient& operator=(const MidiClient&) = delete;

  // As JACK granted it (the name asked for while there is no server).
  std::string name() const;
  // Whether the client runs on a server now.
  bool online() const;

  MidiRef virtualSource(const std::string& name);
  MidiRef virtualDestination(const std::string& name, Receiver on);
  MidiRef outputPort(const std::string& name);
  MidiRef inputPort(const std::string& name, Receiver on);
  MidiRef inputPort(const std::string& name, SourceReceiver on);
  // Ends a virtual endpoint or a port made by this client.
  void dispose(MidiRef ref);

  // Connects a source to an input port; `ref` comes back with every event list from it.
  // Connecting a connected source again only replaces its reference value. False when the port
  // or source is unknown or gone, or JACK refuses.
  bool connectSource(MidiRef inputPort, MidiRef source, std::any ref = {});
  // Ends the connection; no event list of it is handed over once this returns. False when
  // there was none.
  bool disconnectSource(MidiRef inputPort, MidiRef source);

  // Sends through `outputPort` to one destination. False when either is unknown or gone, or the
  // data cannot be carried.
  bool send(MidiRef outputPort, MidiRef destination, const UMPEventList& list);
  // Bytes sent through `outputPort` to `destination` that JACK has not taken yet: what a sender
  // may go by to send no faster than the destination is served. 0 when the server is gone.
  size_t queued(MidiRef outputPort, MidiRef destination);
  // Plays the list into this client's virtual source, to everyone reading it.
  bool received(MidiRef source, const UMPEventList& list);

  // Endpoints of every program, in JACK's order.
  std::vector<MidiEndpoint> sources();
  std::vector<MidiEndpoint> destinations();
  // Display name of any endpoint; "" when unknown or gone.
  std::string displayName(MidiRef endpoint);

  // Messages dropped because a ring was full or a message too big for JACK (for tests, logs).
  uint64_t dropped() const;

  struct Impl;

 private:
  MidiClient() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace marovek

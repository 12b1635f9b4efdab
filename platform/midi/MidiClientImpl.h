// The inside of MidiClient, shared by its two source files: MidiClient.cpp (endpoints, ports,
// the real-time side and the hand-over) and MidiClientServer.cpp (the JACK client itself: made,
// lost with its server, made again).
#pragma once

#include <jack/jack.h>
#include <jack/ringbuffer.h>
#include <semaphore.h>

#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/midi/Midi1Encoder.h"
#include "platform/midi/MidiClient.h"

namespace marovek::midi_impl {

using Clock = std::chrono::steady_clock;

constexpr size_t MAX_SLOTS = 256;
// A ring holds a few hundred milliseconds of a busy port. A virtual destination's holds about a
// second of a port fed a whole buffer every cycle, as a phone on the cable is with a long list:
// its receive thread, kept from running that long by a loaded machine, loses nothing (the real
// real-time side cannot wait for it).
constexpr size_t RING_BYTES = 1 << 18;
constexpr size_t DESTINATION_RING_BYTES = 1 << 20;
constexpr size_t MAX_MESSAGE = MidiClient::MAX_MESSAGE;
// What one cycle of an output port may carry. PipeWire hands a port's events on as one sequence
// the size of the port's buffer, 16 bytes for the sequence and 16 for each event besides its
// bytes rounded up to 8, and loses every event of a cycle that does not fit; jackd keeps more.
// A cycle is filled to the smaller of the two; the rest goes in the next.
constexpr size_t SEQUENCE_OVERHEAD = 16;
constexpr size_t EVENT_OVERHEAD = 16;
constexpr size_t DEFAULT_PORT_BYTES = 32768;
constexpr size_t eventCost(size_t size) { return EVENT_OVERHEAD + ((size + 7) & ~size_t{7}); }
constexpr size_t PACKET_WORDS = 64;
constexpr auto CHANGE_SETTLE = std::chrono::milliseconds(30);
constexpr auto FULL_RING_WAIT = std::chrono::milliseconds(200);
constexpr auto ACTIVATE_PATIENCE = std::chrono::seconds(10);
// How often a client without a server asks for one again.
constexpr auto RETRY = std::chrono::seconds(1);
// Cycles to let pass after a connection change is in force: under load the server may take a
// few to switch to the new graph and order the clients by it, and data played meanwhile is
// lost.
constexpr uint64_t SETTLE_CYCLES = 4;

inline const std::string ALIAS = "marovek:";
// Every client made here has a hidden port of this name, registered before any other: a port of
// a client that has it is ours from the moment anyone can see it, whether or not its alias
// reaches the looker. (A ':' after the '~' is in no short name made here.)
inline const std::string MARK = "~:marovek";

// Conn: an output port's hidden JACK port towards one destination. Listen: an input port's
// hidden JACK port from one source.
enum class Role { Source, Destination, Conn, Listen };

struct Slot {
  // Set (release) once the fields below are ready and the port is on a running client; the
  // real-time callback uses nothing else.
  std::atomic<bool> live{false};
  jack_port_t* port = nullptr;  // none while there is no server
  jack_ringbuffer_t* ring = nullptr;
  // Bookkeeping, under Impl::mu.
  bool used = false;
  uint64_t serial = 0;  // tells a slot from a later one in the same place
  Role role = Role::Source;
  MidiRef ref = 0;
  MidiRef owner = 0;      // Conn, Listen: its output or input port
  std::string shortName;  // the JACK port's, kept for a client made again
  std::string alias;
  std::string target;  // Conn: full name of its destination; Listen: of its source
  // Conn: the ports' generation (Impl::portsGen) in which the destination was last found and
  // connected; while no port has come, gone or been renamed since, and no connection changed,
  // it needs no looking up again.
  uint64_t checkedGen = UINT64_MAX;
  std::unique_ptr<Midi1Encoder> encoder;
  // Under Impl::dispatchMu.
  std::shared_ptr<const MidiClient::SourceReceiver> on;
  std::any refCon;  // Listen: handed over with every event list

  bool jackInput() const { return role == Role::Destination || role == Role::Listen; }
};

}  // namespace marovek::midi_impl

namespace marovek {

// Locks, in this order: JackClients' own, `reviveMu`, `mu`, `jcMu`. `mu` guards the bookkeeping
// and every use of the JACK client but listings, which take `jcMu` shared; the client is
// changed only with both. Nothing here calls JackClients while holding a lock of its own.
struct MidiClient::Impl {
  using Slot = midi_impl::Slot;
  using Role = midi_impl::Role;

  std::string requested;  // the client name asked for
  std::string name;       // as JACK granted it
  jack_client_t* jc = nullptr;
  uint64_t jcId = 0;  // JackClients' number of jc
  std::shared_mutex jcMu;
  std::array<Slot, midi_impl::MAX_SLOTS> slots;
  std::atomic<size_t> slotCount{0};  // slots ever used; the callback looks at these
  uint64_t serials = 0;
  std::atomic<uint64_t> cycles{0};
  std::atomic<bool> inCycle{false};  // the real-time callback is running
  std::atomic<uint64_t> dropped{0};
  // Bytes one cycle of an output port carries, as the server gives a MIDI port's buffer size.
  std::atomic<size_t> cycleBytes{midi_impl::DEFAULT_PORT_BYTES - midi_impl::SEQUENCE_OVERHEAD};
  // dead: no running client (no server, or it went away); the ports wait for one.
  std::atomic<bool> dead{true}, changed{false}, rewired{false}, stopping{false};
  // Counts the notes of ports that came, went or were renamed, and of connections changed.
  std::atomic<uint64_t> portsGen{0};
  sem_t wake;

  std::mutex openMu;     // guards `opening`, set while a client is being opened
  bool opening = false;  // the owner going away meanwhile does not wait for it
  std::mutex reviveMu;   // held from a new client's opening until it has taken its place

  std::mutex mu;
  std::map<MidiRef, std::string> outPorts;
  struct InPort {
    std::string name;
    std::shared_ptr<const SourceReceiver> on;
  };
  std::map<MidiRef, InPort> inPorts;

  std::recursive_mutex dispatchMu;
  ChangeHandler onChange;
  std::thread reader;

  Impl();
  ~Impl();

  static int process(jack_nframes_t n, void* arg);
  // JACK's notification thread: only note the change and wake the receive thread.
  void noteChange() {
    portsGen.fetch_add(1);
    changed.store(true);
    sem_post(&wake);
  }
  static void onPortRegistered(jack_port_id_t, int, void* arg) {
    static_cast<Impl*>(arg)->noteChange();
  }
  static void onPortRenamed(jack_port_id_t, const char*, const char*, void* arg) {
    static_cast<Impl*>(arg)->noteChange();
  }
  // A connection made or removed anywhere, by a patchbay too: ours are looked at again.
  static void onPortConnect(jack_port_id_t, jack_port_id_t, int, void* arg) {
    auto* im = static_cast<Impl*>(arg);
    im->portsGen.fetch_add(1);
    im->rewired.store(true);
    sem_post(&im->wake);
  }

  // The server side (MidiClientServer.cpp). `tell`: listeners hear of the ports that came.
  bool revive(bool tell);
  // `gone`: JackClients evicted the new client; `lost`: its server went away.
  bool adopt(jack_client_t* nc, uint64_t id, const std::atomic<bool>& gone,
             const std::atomic<bool>& lost);
  void evicted();
  void quiesce();
  void receiveLoop();
  void close();

  void drain();
  void reconnect();

  // Test seam, null in use: a stand-in for jack_activate, and a step once the new client runs
  // with its ports, just before it takes its place; there a test has the server go or an
  // activation refused at that very moment.
  static inline std::atomic<int (*)(jack_client_t*)> activateStep{nullptr};
  static inline std::atomic<void (*)(Impl&, const std::atomic<bool>& lost)> runningStep{nullptr};

  void settle(jack_port_t* port, const std::string& other, bool connected);
  jack_port_t* registerPort(jack_client_t* client, const Slot& s);
  bool taken(const std::string& shortName);
  std::optional<size_t> newSlot(Role role, const std::string& base, const std::string& display,
                                std::shared_ptr<const SourceReceiver> on = nullptr);
  MidiRef add(Role role, const std::string& label, std::shared_ptr<const SourceReceiver> on);
  std::optional<size_t> listenSlot(MidiRef inPort, const std::string& source);
  void freeSlot(size_t i);
  std::optional<size_t> slotOf(MidiRef ref, Role role);
  bool enqueue(Slot& s, std::span<const uint8_t> bytes);
  bool play(Slot& s, const UMPEventList& list);
  std::optional<MidiEndpoint> describe(const std::string& full);
  std::vector<MidiEndpoint> list(bool sources);
};

}  // namespace marovek

// The Bridge's state and logic, apart from the process around it: the init table, the core's
// messages, the phones' UDP MIDI (repeats, late notes, held notes, pings, feedback, watchdog),
// the library knob relay and the sequencer's hit, release and level messages. Everything here
// runs on the main queue except the clock's closures. Outputs go through the Io functions.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bridge/Pads.h"
#include "bridge/StepClock.h"
#include "platform/TimerSource.h"
#include "shared/JS.h"

namespace marovek::bridge {

using Bytes = std::vector<uint8_t>;

// The init table as the clock's thread reads it: replaced whole, never changed in place.
struct Table {
  JS raw;
  int channel = 13;  // 1-based
  int g(const char* name) const;
  static std::shared_ptr<const Table> make(JS raw);
  static JS defaults();
};

// A budget refilled at a steady rate up to a burst.
struct Bucket {
  double left, at;
  // One from the bucket, refilled at perS up to burst; false when it is empty.
  bool take(double now, double perS, double burst);
};

struct Phone {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string ip;          // the bare address, as the allow list has it
  double seen = 0;         // raw monotonic ms
  Bucket datagrams{0, 0};  // the datagrams this entry may still have taken
  std::unordered_set<uint16_t> dup;
  std::deque<uint16_t> order;
  std::map<int, uint16_t> noteSeq;
  struct Held {
    uint8_t st, n;
    double at;
  };
  std::map<int, Held> held;
  // The entry's own socket on the port, connected to its address and port: the system keeps
  // its datagrams apart from a flood's. It closes with the entry.
  std::shared_ptr<void> socket;
};

class Bridge {
 public:
  struct Io {
    std::function<void(const Bytes&)> toSerato;
    std::function<void(const JS&)> toCore;
    std::function<void(const std::string&)> log;
    std::function<void(const std::string& bytes, const Phone&)> udpSend;
    // A socket for a new entry (see Phone::socket); null when there is none to be had. Unset
    // in tests.
    std::function<std::shared_ptr<void>(const Phone&)> openSocket;
  };

  static constexpr double KNOB_GAP_MS = 70;
  static constexpr size_t WINDOW = 256;
  // The phone table's bounds, and so those of the entries' sockets. An address has at most
  // this many entries and the table this many in all. While an address has its share,
  // datagrams from its other ports are dropped: its entries leave only by the watchdog, so a
  // peer sending from ever new ports (the phone's token and address can be sniffed) cannot
  // push out the phone it copies. When the table is full, a quiet entry makes room, never one
  // heard within QUIET_MS.
  static constexpr size_t PHONES_PER_ADDRESS = 4;
  static constexpr size_t MAX_PHONES = 64;
  static constexpr double QUIET_MS = 2000;
  // Datagrams taken per entry (address and port): a phone's fastest playing with room to
  // spare. Beyond it a flood is dropped before it costs a pong or a message to Serato, and
  // without allocating; other ports of the same address keep their own.
  static constexpr double DATAGRAMS_PER_S = 2000;
  static constexpr double DATAGRAM_BURST = 1000;

  // threadedClock = false leaves the step clock to the caller (tests).
  explicit Bridge(Io io, bool threadedClock = true);
  ~Bridge();

  // The watchdog every 0.5 s on the main queue.
  void startSweep();

  // A message from the core; one whose "cmd" is a text beginning "NODE_" is dropped whole.
  void onMessage(const JS& msg);
  void onPacket(std::span<const uint8_t> bytes, const sockaddr_storage& addr, socklen_t len);
  // A message Serato wrote to our destination (main queue).
  void feedback(const Bytes& bytes);
  void watchdog();
  void knobAdd(int64_t v);
  void knobFlush();

  // The clock's closures.
  void hit(int track, bool accent);
  void release(int track);
  void setLevel(int track, std::optional<double> level);

  std::shared_ptr<const Table> table() const { return std::atomic_load(&table_); }
  StepClock& clock() { return *clock_; }
  Pads& pads() { return pads_; }
  const auto& phones() const { return phones_; }
  const auto& allowed() const { return allowed_; }
  std::optional<std::pair<double, double>> lastSync() const { return lastSync_; }

 private:
  void play(const Bytes& bytes) { io_.toSerato(bytes); }
  // A message the Bridge builds from the table; dropped when a byte leaves its range.
  void playBuilt(int status, int d1, int d2);
  void allow(const JS::Array& list);
  // Whether a new entry for this key may be made: the address has room and so has the table,
  // or a quiet entry gives its place (its notes released). prefix: the key's host and "|".
  bool makeRoom(std::string_view prefix, double now);
  void releaseHeld(Phone& phone, bool all, double now);
  void midi(const JS& msg);
  void libArrowLog(std::span<const uint8_t> bytes);
  void notes(Phone& phone, std::span<const uint8_t> bytes, uint16_t seq);
  bool libNote(const Table& t, int status, int note) const;

  Io io_;
  std::shared_ptr<const Table> table_;
  std::map<std::string, Phone, std::less<>> phones_;
  // Looked up by views: a datagram's address and token are not copied to be checked.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> allowed_;
  uint16_t outSeq_ = 0;
  int64_t knobPending_ = 0;
  double knobLast_ = -1e18;
  bool knobArmed_ = false;
  struct {
    int n = 0;
    double at = -1e18;
  } libArrows_;
  std::mutex levelLock_;
  int sentLevel_[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  std::optional<std::pair<double, double>> lastSync_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<TimerSource> sweep_;
  Pads pads_;
  std::unique_ptr<StepClock> clock_;
};

}  // namespace marovek::bridge

#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/NetAddress.h"
#include "platform/WorkItem.h"
#include "tools/core/serato/Deck.h"
#include "tools/core/serato/OSCMessage.h"
#include "tools/core/serato/RemoteServer.h"
#include "tools/core/serato/Track.h"

namespace marovek {

// Readers of one argument of a message; absent when the index is past the end or the
// argument has another type.
// 'i' as is; 'f' rounded half away from zero (absent when NaN, infinite or out of range).
std::optional<int64_t> intArg(const OSCMessage& m, size_t i);
std::optional<std::string> strArg(const OSCMessage& m, size_t i);
std::optional<double> floatArg(const OSCMessage& m, size_t i);
// 'i' or 'f' at least 0.5.
std::optional<bool> boolArg(const OSCMessage& m, size_t i);

using InterfaceList = std::function<std::optional<std::vector<NetAddress>>()>;
// Whether a peer's numeric address is this machine: loopback (127.0.0.0/8 and ::1, plain or
// mapped into IPv6) or an address of one of its interfaces as `list` gives them.
bool isLocalAddress(std::string_view address, const InterfaceList& list = NetAddress::interfaces);

// The core's handle on Serato's remote protocol: owns the server, admits only this machine,
// turns session events into the core's callbacks and keeps one settled track per deck.
// Main queue only.
class SeratoClient : public std::enable_shared_from_this<SeratoClient> {
 public:
  static constexpr int SLOTS = DECKS + 1;  // slot s holds deck s - 1; slot 0 is unused
  static constexpr size_t FOREIGN_MAX = 256;

  SeratoClient(std::string peerName, bool advertise);
  ~SeratoClient();

  // Starts the server (and the announcement when advertising); throws its OSC::Malformed.
  void start();
  // Stops the server, cancels pending track reports and forgets every slot.
  void stop();
  uint16_t port() const { return server->port; }

  const std::shared_ptr<RemoteServer> server;
  // The session that most recently registered its topics; sends go through it.
  std::shared_ptr<RemoteSession> session;
  bool paired = false;
  const bool advertise;

  std::function<void()> onPaired;
  std::function<void()> onDisconnected;
  std::function<void(const OSCMessage&)> onStatus;
  std::function<void(int slot, const std::optional<Track>&)> onDeckChange;
  std::function<void(RemoteSession&)> onSubscribe;
  std::function<void(std::string_view)> log = [](std::string_view) {};
  // The machine's interface addresses for the admission test; replaceable in tests.
  InterfaceList interfaces = NetAddress::interfaces;

  std::array<std::optional<Track>, SLOTS> tracks;
  std::array<std::optional<Track>, SLOTS> emitted;
  // Refused peers already logged; capped so that a scan of many addresses stays bounded.
  std::set<std::string> foreign;

  // The admission test the server runs on each connection.
  bool admit(const std::string& address);
  // What a session's status message does here: the core first, then the track slots.
  void status(const OSCMessage& m);

 private:
  void attach(const std::shared_ptr<RemoteSession>& s);
  void update(int slot, const std::function<void(Track&)>& change);
  void report(int slot);
  void eject(int slot);
  void cancelSettles();

  std::array<std::shared_ptr<WorkItem>, SLOTS> settle;
  const RemoteSession* pairedBy = nullptr;  // the session whose pairing set `paired`
  bool wired = false;
};

}  // namespace marovek

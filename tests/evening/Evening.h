// One evening's cast: the built core (which starts the real Link, Bridge and screen watcher), the
// Serato simulator in the core's home as Serato's process, window, MIDI input and database, a
// fake Serato for the remote-control session, the helper's keystroke service, and a phone on the
// Wi-Fi. Every test runs it in a network, JACK server, display and process table of its own.
//
//   Evening e;
//   e.trust("ph-1", key);                 // a phone paired before (devices.json)
//   ASSERT_NO_FATAL_FAILURE(e.start(lists, {"db 203"}));
//   ASSERT_TRUE(e.connectPhone("ph-1", key));
//   e.phone.send(0x25, std::string(1, '\x01'));
//   ASSERT_TRUE(e.waitLib([&](const JS& m) { return jsStr(m["k"]) == "prep"; }));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/JS.h"
#include "tests/peers/fake_phone/LinkPhone.h"
#include "tests/peers/fake_serato/FakeSerato.h"
#include "tests/peers/keys_service/KeysProcess.h"
#include "tests/peers/serato_sim/SeratoSim.h"
#include "tests/tools/core/program/CoreRun.h"

namespace marovek::test {

// The phone's library commands the evenings send, and the kind of a library message.
constexpr char GOTO_TRACK = 0x26, GOTO_CRATE = 0x27, TOGGLE_CRATE = 0x2B, SEARCH = 0x2C,
               GOTO_PREPARE = 0x2D, ADD_PREPARE = 0x2E;
inline bool is(const JS& m, const char* kind) { return jsStr(m["k"]) == kind; }

class Evening {
 public:
  using ms = std::chrono::milliseconds;
  using Strings = std::vector<std::string>;

  Evening();
  ~Evening();

  // devices.json holding one phone paired before, with its key (64 hex digits).
  void trust(const std::string& id, const std::string& keyHex);
  // The core (real children, the real watcher), then the simulator with the lists of `listsJson`
  // (none: its own) and `simWords` in force, its MIDI on the Bridge, then Serato's session.
  void start(const std::string& listsJson, const Strings& simWords, bool keys = true,
             const std::string& seratoVersion = "3.2.1");

  // The phone proves its key over the Link and takes its session token.
  bool connectPhone(const std::string& id, const std::string& keyHex);
  // Phone messages: a kind and raw bytes after the head, or a Base64 payload.
  bool tell(char kind, const std::string& raw = "");
  bool tellText(char kind, const std::string& text);
  // Two seven-bit bytes of a row number, as the phone sends a row.
  static std::string row(int n);

  // The phone shows its library screen: says so now and again every 3 s while it does.
  bool openLibrary();
  // Reads the phone's frames for a while (serving Serato's session too).
  void pump(ms wait = ms(0));
  // Library messages the phone got, in order.
  std::vector<JS> library() const;
  // Deck-state messages the phone got, in order.
  std::vector<JS> deckStates() const;
  // Frames of one message kind the phone got.
  std::vector<std::string> ofKind(char kind) const;
  // Waits until a library message at or after `from` satisfies `pred`; gives it.
  std::optional<JS> waitLib(const std::function<bool(const JS&)>& pred, ms limit = ms(30000),
                            size_t from = 0);
  // Waits until `pred` holds, pumping the phone, Serato's session and the simulator.
  bool until(const std::function<bool()>& pred, ms limit = ms(30000));
  // The simulator's state (focus, cursors, Prepare) as it answers "state".
  JS simState();
  int simNum(const char* key);

  // The core's log so far, and how often it holds `text`.
  std::string log() const { return core.output(); }
  size_t logged(const std::string& text) const;
  // What to print when a step fails: the core's log and the simulator's errors.
  std::string why();

  std::string home() const { return core.dir.path; }

  // Whether start() waits until the simulator's MIDI reads the Bridge (not while the JACK
  // server is away).
  bool waitForMidi = true;

  CoreRun core;
  SeratoSim sim;
  FakeSerato serato;
  fake::LinkPhone phone;
  std::string token;                // the phone's session token for UDP
  std::vector<std::string> bodies;  // every frame body the phone received
  std::unique_ptr<KeysProcess> keys;

 private:
  std::optional<std::chrono::steady_clock::time_point> libraryShownAt_;
};

}  // namespace marovek::test

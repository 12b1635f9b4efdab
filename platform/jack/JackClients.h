#pragma once

#include <jack/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace marovek {

// Every JACK client of the process is opened and closed here.
//
// libjack keeps one state for the whole process. Once a server has gone away (stopped,
// restarted, or our client thrown out), the next client opened anywhere in the process first
// closes and deletes every client still open, behind its owner's back; an owner that then uses
// or closes its handle uses freed memory. So the clients of a server that went away are closed
// here, each after its owner has let go of it (`evict`), before any new client is opened.
//
// Not every JACK library tells a client that its server went away (PipeWire's calls no shutdown
// callback): a client whose cycles have stopped for a while is asked to register a port, which
// only a server that is gone refuses, and is then lost as if it had been told.
//
// A client lost with its server is closed only a while after the loss: libjack's own threads of
// it may still be busy with the server's last words, and a close cancels them where one can hold
// libjack's lock for good, after which every opening and closing of the process waits for ever.
//
// Owners must never hold a lock of their own that `evict` takes while they call open or close.
// Callbacks of a client (the process and notification ones) must not call in here.
class JackClients {
 public:
  struct Client {
    jack_client_t* handle = nullptr;  // null when the server did not answer
    uint64_t id = 0;                  // for close(); 0 with no handle
    jack_status_t status{};
  };
  struct Hooks {
    // The owner stops using the handle for good: called on some thread that opens a client,
    // after the server went away and before the handle is closed.
    std::function<void()> evict;
    // The server went away or threw the client out: called on the client's notification thread
    // (or the thread that found the loss out), which must not wait for anything (the handle is
    // closed later).
    std::function<void()> lost;
    // The client's process callback, set here (never with jack_set_process_callback): the
    // cycles of every client opened here are counted, so that a server that stopped running
    // them can be found out (see above).
    JackProcessCallback process = nullptr;
    void* processArg = nullptr;
  };

  // Opens a client without starting a server (JackNoStartServer). Blocks while a server that
  // takes connections does not answer (one that is stopped).
  static Client open(const std::string& name, Hooks hooks);
  static Client open(const std::string& name);
  // Closes a client opened here; nothing when it was closed already (evicted).
  static void close(uint64_t id);
  // How many times a server answered again after it had gone or not answered.
  static uint64_t serverReturns();

  // How the server fared, told once per change: `present` false when the first open found no
  // server, or when a server that answered went away; true when one answers again after that.
  // `first`: the server was not known to have answered before. Called on whichever thread saw
  // the change, outside every lock here.
  using ServerHandler = std::function<void(bool present, bool first)>;
  static void onServer(ServerHandler handler);
  // The log line of such a change.
  static std::string serverLine(bool present, bool first);

  // A client one thread uses for a moment (a look at the server's ports), closed at the end of
  // its scope; an eviction meanwhile waits for that.
  class Probe {
   public:
    explicit Probe(const std::string& name);
    ~Probe();
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    jack_client_t* handle() const { return client_.handle; }

   private:
    std::shared_ptr<std::mutex> use_;
    std::unique_lock<std::mutex> held_;
    Client client_;
  };

  // How long after its loss a client is closed at the earliest, and how long a client's cycles
  // may stand still before the server is asked whether it is still there.
  static constexpr std::chrono::milliseconds LOSS_GRACE{1000};
  static constexpr std::chrono::milliseconds STALL{1500};
  // Tests only, null in use: told of every closing of a lost client, with the time since its
  // loss.
  static inline std::atomic<void (*)(std::chrono::milliseconds sinceLoss)> closingLost{nullptr};
  // Tests only, null in use: true keeps a server's shutdown notice from being acted on, as a
  // library that gives none.
  static inline std::atomic<bool (*)()> ignoreShutdown{nullptr};
};

}  // namespace marovek

#pragma once

#include <jack/types.h>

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
    // The server went away or threw the client out: called on the client's notification thread,
    // which must not wait for anything (the handle is closed later).
    std::function<void()> lost;
  };

  // Opens a client without starting a server (JackNoStartServer). Blocks while a server that
  // takes connections does not answer (one that is stopped).
  static Client open(const std::string& name, Hooks hooks = {});
  // Closes a client opened here; nothing when it was closed already (evicted).
  static void close(uint64_t id);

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
};

}  // namespace marovek

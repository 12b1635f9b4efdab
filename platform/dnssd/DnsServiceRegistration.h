#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace marovek {

class Queue;

// One DNS-SD service announcement (Bonjour on the Mac; Avahi here).
//
// The daemon answers on a socket: either `serveOn(queue)`, or poll `fd()` for readability and call
// `process()`; the registration's outcome goes to `onResult` on that queue (thread). The
// announcement is withdrawn by `withdraw()` or by destruction.
//
// `create` and `withdraw` wait for D-Bus round trips with the daemon on the calling thread
// (seconds while it is busy, the bus's time-out while it is stuck): a program's own queues
// announce with `announce`, which makes those calls elsewhere.
class DnsServiceRegistration {
 public:
  // Error codes of the DNS-SD interface (0 = none).
  static constexpr int32_t NO_ERROR = 0;
  static constexpr int32_t ERR_UNKNOWN = -65537;
  static constexpr int32_t ERR_BAD_PARAM = -65540;
  static constexpr int32_t ERR_NAME_CONFLICT = -65548;

  // What the daemon reported: `error` 0 with the registered `name`, or an error. Avahi does not
  // rename on a collision: a name already announced on this host fails `create` with
  // ERR_NAME_CONFLICT, and one taken later on the network arrives here as ERR_NAME_CONFLICT with
  // the name that was asked for.
  struct Result {
    int32_t error = NO_ERROR;
    std::string name;
  };
  using Callback = std::function<void(const Result&)>;

  struct Service {
    std::string name;    // instance name, at most 63 bytes
    std::string type;    // e.g. "_http._tcp"
    std::string domain;  // empty: the default domain
    uint16_t port = 0;   // host byte order
    std::string txt;     // TXT record in DNS wire form (length-prefixed strings)
  };

  ~DnsServiceRegistration();
  DnsServiceRegistration(const DnsServiceRegistration&) = delete;
  DnsServiceRegistration& operator=(const DnsServiceRegistration&) = delete;

  // Starts the announcement. Returns null and sets `*error` (when given) when the call fails,
  static std::unique_ptr<DnsServiceRegistration> create(const Service& service, Callback onResult,
                                                        int32_t* error = nullptr);

  // Socket to watch for readability; -1 after `withdraw()`.
  int fd() const;
  // Reads what the daemon sent and runs the callback. Returns the error of the read (0 = fine);
  // an error means the connection to the daemon is gone.
  int32_t process();
  // Reads the daemon's answers on `queue` from now on, until withdrawn or the daemon is lost.
  // Withdraw (or destroy) on that queue.
  void serveOn(Queue& queue);
  // Withdraws the announcement; idempotent. May be called from `onResult`, but the object must
  // not be destroyed there.
  void withdraw();

  // An announcement made, served and withdrawn on the DNS-SD daemon's own queue, so that no
  // call to the daemon waits on the caller's. It ends (is withdrawn) when the last handle goes,
  // or by `end`.
  class Announcement {
   public:
    ~Announcement();
    // Withdraws it, waiting at most `wait` for the daemon to have been told (for an exit: the
    // daemon also withdraws what a program that ended had announced). True when it was told.
    bool end(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

    struct Held;  // opaque

   private:
    friend class DnsServiceRegistration;
    std::shared_ptr<Held> held_;
  };
  // Starts announcing `service`; when the daemon refuses or does not answer, `failed` runs on
  // `queue` with the error of `create` (and not after the announcement was ended).
  static std::shared_ptr<Announcement> announce(const Service& service, Queue& queue,
                                                std::function<void(int32_t error)> failed = {});

  // Helper: a TXT record in wire form from its strings (each cut to 255 bytes).
  static std::string txtRecord(std::initializer_list<std::string_view> entries);

  struct State;  // opaque; public only so the C callback can reach it

 private:
  DnsServiceRegistration() = default;
  std::unique_ptr<State> state_;
};

}  // namespace marovek

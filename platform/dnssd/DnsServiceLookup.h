#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace marovek {

class Queue;

// Finds the instance name under which a host announces a service (Bonjour on the Mac; Avahi
// here): browses the type, resolves the first candidates to their host names, asks for the
// hosts' addresses, and gives the first candidate in browse order one of whose addresses
// `match` accepts. Each step has its own time limit, and the whole lookup one that holds also
// when the daemon is slow to answer the calls that start the steps. The calls to the daemon,
// its answers and `match` run on a queue of their own: a caller's queue only ever gets the
// answer.
//
// One lookup is one try. A caller that tries again passes the names the last tries found to be
// other hosts' (`skip`), so that the next try resolves the candidates after them: the host is
// found among more announcements than one try resolves.
class DnsServiceLookup {
 public:
  // The addresses asked for: a host known to be on IPv4 (or IPv6) need not be asked for the
  // other kind, which `match` would never accept.
  enum class Family { Any, V4, V6 };
  struct Options {
    std::string type;                   // e.g. "_companion-link._tcp"
    std::string domain = "local.";
    std::chrono::milliseconds browse{1500};
    std::chrono::milliseconds resolve{800};
    std::chrono::milliseconds query{800};
    size_t candidates = 20;             // how many browse results are resolved
    Family family = Family::Any;
    std::vector<std::string> skip;      // names not resolved (nor counted) this time
  };
  struct Result {
    std::optional<std::string> name;
    // Candidates whose addresses came within the time, none of them accepted: another host's.
    std::vector<std::string> others;
  };
  using Match = std::function<bool(const std::string& address)>;
  using Done = std::function<void(Result result)>;
  // Ends a lookup early, on its queue: its operations with the daemon end and `done` never runs.
  using Cancel = std::function<void()>;

  // Starts a lookup for a caller on `queue` (the main queue or a serial one); `done` runs there
  // once, with the name or none, unless the lookup is cancelled first (on that queue). Without
  // a daemon, with one that has not answered within the whole time limit, or with MAX_WAITING
  // lookups waiting for it to take them, it answers none (and no others).
  static Cancel start(Queue& queue, Options options, Match match, Done done);
  // What the whole lookup may take beyond the sum of its steps' limits.
  static constexpr std::chrono::milliseconds SLACK{1500};
  // Lookups of the process that may wait for the daemon to take them; one more answers none at
  // once (a daemon that takes none is stuck).
  static constexpr int MAX_WAITING = 16;
};

}  // namespace marovek

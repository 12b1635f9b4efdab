// Hostile connections to the Link for the attack tests: many at once, each from one of many
// loopback addresses, each sending its script and then holding on. A connection the Link
// closes can be dialled again at once (the attacker's real shape), and the crowd tells how
// much of the attack is in place right now: connections open with their whole script taken
// by the Link's host, the bytes those hold, and those the Link itself has answered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace marovek::test {

class Crowd {
 public:
  // What connection `slot` sends on its `dial`-th connection (0 for the first).
  using Script = std::function<std::string(size_t slot, int dial)>;

  // `count` connections, `perAddress` of them from each address `net` + 1, 2, ...
  Crowd(size_t count, size_t perAddress, Script script, std::string net = "127.0.1.");
  ~Crowd();
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  // Dials every connection that has none; with redial false only those never dialled. At
  // most `handshakes` connections are left waiting for the Link's host to answer (or, with
  // paceByAnswers, for the Link itself): a full listen queue drops the rest, which the kernel
  // only tries again a second or more later.
  void dial(bool redial = true, size_t handshakes = SIZE_MAX);
  // The Link answers every connection of this crowd: one waits until the Link has answered it,
  // so that no more are dialled than the Link takes from its listen queue.
  bool paceByAnswers = false;
  // Waits up to waitMs for the sockets to change; sends what they take, reads and drops what
  // the Link says, and notes the connections it closed; counts what is in place every
  // COUNT_EVERY. Only sockets that changed are touched: the crowd's own work stays small.
  void step(int waitMs = 0);
  // Steps until stop, dialling again what was closed when redial, as fast as the Link's host
  // answers (see dial): a flood of handshakes beyond the listen queue would only be dropped by
  // the kernel, the phone's with them, whatever the Link does.
  void run(const std::atomic<bool>& stop, bool redial = true, size_t handshakes = HANDSHAKES);
  static constexpr size_t HANDSHAKES = 32;
  static constexpr std::chrono::milliseconds COUNT_EVERY{20};

  size_t size() const { return slots_.size(); }
  // In place at the last step, safe to read from another thread.
  size_t open() const { return open_; }
  size_t held() const { return held_; }
  // Open connections to which the Link has replied since they were dialled: the Link read them.
  size_t answered() const { return answered_; }
  size_t dials() const { return dials_; }
  size_t closedByLink() const { return closed_; }

 private:
  struct Slot {
    int fd = -1;
    bool connected = false;
    int dials = 0;
    std::string script;
    size_t sent = 0;
    bool answered = false;
  };
  void connect(size_t i);
  void drop(Slot& s);
  // False once the Link has closed the connection.
  bool serve(Slot& s);
  void count();

  std::vector<Slot> slots_;
  size_t perAddress_;
  Script script_;
  std::string net_;
  int epoll_;
  std::chrono::steady_clock::time_point countedAt_{};
  std::atomic<size_t> open_{0}, held_{0}, answered_{0}, dials_{0}, closed_{0};
};

}  // namespace marovek::test

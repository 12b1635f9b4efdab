// One fake pad controller: a plain JACK client (no aliases, so other programs name its ports
// "<client> <port>", or the port alone when it starts with the client's name) with MIDI output
// ports (the controller's sources) and input ports (its destinations).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

namespace marovek::fake {

class PadDevice {
 public:
  using Bytes = std::vector<uint8_t>;
  using ms = std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;

  // Opens the client on the JACK server named by JACK_DEFAULT_SERVER; ok() tells.
  PadDevice(const std::string& client, const std::vector<std::string>& sources,
            const std::vector<std::string>& destinations);
  ~PadDevice();
  PadDevice(const PadDevice&) = delete;
  PadDevice& operator=(const PadDevice&) = delete;
  bool ok() const { return client_ != nullptr; }

  // Plays one message from a source at the next cycle.
  void play(size_t source, const Bytes& message);
  // Every message that reached a destination so far, with its arrival time.
  struct Got {
    Bytes bytes;
    Clock::time_point at;
  };
  std::vector<Got> received(size_t destination);
  // Waits until a destination holds at least n messages; returns them all.
  std::vector<Bytes> wait(size_t destination, size_t n, ms limit = ms(5000));
  void clear(size_t destination);

  // Answers each SysEx reaching `destination` with F0 00 32 01 08 F7 on `source`: after `delay`
  // (zero: in the same cycle), or never when none.
  void answer(size_t destination, size_t source, std::optional<ms> delay);

 private:
  static int process(uint32_t frames, void* self);
  void cycle(uint32_t frames);

  jack_client_t* client_ = nullptr;
  std::vector<jack_port_t*> outs_, ins_;
  std::mutex mu_;
  std::condition_variable cv_;
  struct Pending {
    size_t source;
    Bytes bytes;
    Clock::time_point due;
  };
  std::deque<Pending> pending_;
  std::vector<std::vector<Got>> got_;
  struct Answer {
    size_t destination, source;
    std::optional<ms> delay;
  };
  std::optional<Answer> answer_;
};

}  // namespace marovek::fake

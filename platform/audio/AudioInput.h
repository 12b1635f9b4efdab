#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace marovek {

// Captures the audio of one input device.
//
// How this maps onto JACK: a device is a JACK client of that name with audio output ports
// (an interface's capture ports, or any program playing into the graph). Opening makes a
// JACK client of our own with one input port per captured channel, connected to the device's
// outputs in port order. A buffer is one JACK period at the server's rate.
//
// Threads: JACK's real-time callback only copies the period into a preallocated ring, with
// the capture time of its first frame; a reader thread of this object takes it out and calls
// the handler, which should hand the buffer on and return.
class AudioInput {
 public:
  struct Device {
    std::vector<std::string> ports;  // full names of its audio outputs, in port order
    double rate = 0;                 // the server's sample rate, Hz
  };
  struct Buffer {
    double t0 = 0;  // nowMs() of the first frame's capture
    int64_t frames = 0;
    std::vector<std::vector<float>> channels;
  };
  using Handler = std::function<void(Buffer&&)>;

  // The device of that name; none when no client of that name has audio outputs, or no JACK
  // server answers.
  static std::optional<Device> find(const std::string& name);
  // Whether a JACK server answers now.
  static bool serverAnswers();
  // How many times a server answered again after it had gone or not answered (any JACK client
  // of the process may find it out).
  static uint64_t serverReturns();

  enum class Failure { None, Select, Start };
  struct Opened {
    std::unique_ptr<AudioInput> input;  // present on success
    Failure failure = Failure::None;
    std::string error;  // what went wrong, for Start
  };
  // Captures the first `channels` outputs of the device under a client named `client`.
  // Start: the client could not be made or activated; Select: an output could not be
  // connected.
  // A failed opening leaves nothing behind: no client, port or thread of it remains.
  static Opened open(const std::string& client, const Device& device, int channels, Handler on);

  // The steps of an opening the server may refuse: the client's activation, a connection.
  enum class Step { Activate, Connect };
  // Tests only: asked before each such step; true fails it as the server's refusal would. Null
  // in production.
  static std::atomic<bool (*)(Step)> refuse;

  ~AudioInput();
  AudioInput(const AudioInput&) = delete;
  AudioInput& operator=(const AudioInput&) = delete;

  double rate() const { return rate_; }
  // The server went away or threw the client out: nothing more comes; open the input again
  // once the server is back.
  bool lost() const;
  // Periods lost because the reader fell behind.
  uint64_t dropped() const { return dropped_.load(); }

  struct Impl;

 private:
  AudioInput() = default;
  std::unique_ptr<Impl> impl_;
  double rate_ = 0;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace marovek

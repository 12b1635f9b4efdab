// A phone on the cable as a JACK MIDI peer: a destination that collects the SysEx it gets and a
// source that plays what the test says, both named after the phone.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Queue.h"
#include "platform/midi/MidiClient.h"
#include "shared/UMPParser.h"
#include "shared/Ump.h"

namespace marovek::test {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Names unique to this process: tests run in parallel against one JACK server.
inline std::string unique(const std::string& base) {
  return base + " " + std::to_string(::getpid());
}

class FakePhone {
 public:
  // `client` names the JACK client; the endpoints are named `endpoint`.
  explicit FakePhone(const std::string& endpoint, const std::string& client = unique("fake"))
      : midi(MidiClient::create(client)) {
    if (!midi) return;
    // The source first: a core that finds the destination must find the source with it, as it
    // does with a real phone, or it adopts half a phone and its commands are lost until the
    // next poll.
    src = midi->virtualSource(endpoint);
    dest = midi->virtualDestination(endpoint, [this](const UMPEventList& l) {
      std::lock_guard lock(mu_);
      // The receive thread keeps one parser, so SysEx split across lists joins up.
      for (size_t p = 0; p < l.size(); ++p) parser_.feed(l.packet(p));
      cv_.notify_all();
    });
  }
  // The client goes first: its receive thread uses the members below.
  ~FakePhone() { midi.reset(); }

  // Plays MIDI 1.0 messages (SysEx from F0 to F7) to whoever reads the phone's source.
  bool play(const Bytes& message) {
    UMPEventList l;
    l.add(ump(message));
    return midi->received(src, l);
  }

  // Waits until `n` SysEx messages arrived (or `limit`); returns all of them, F0 … F7.
  std::vector<Bytes> wait(size_t n, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
    return got_;
  }
  std::vector<Bytes> now() {
    std::lock_guard lock(mu_);
    return got_;
  }
  // What arrived since the last take, waiting up to `limit` for the first of it: a long stream
  // is taken a little at a time, never copied whole while the receive thread waits to add to it.
  std::vector<Bytes> take(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return !got_.empty(); });
    return std::exchange(got_, {});
  }
  void forget() {
    std::lock_guard lock(mu_);
    got_.clear();
  }

  std::shared_ptr<MidiClient> midi;
  MidiRef dest = 0, src = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Bytes> got_;
  UMPParser parser_{true, [this](const Bytes& m) {
                      if (!m.empty() && m[0] == 0xF0) got_.push_back(m);
                    }};
};

// The SysEx frame of a phone message.
inline Bytes framed(const Bytes& message) {
  Bytes f{0xF0};
  f.insert(f.end(), message.begin(), message.end());
  f.push_back(0xF7);
  return f;
}

// Whether an endpoint of that display name is listed.
inline bool has(const std::vector<MidiEndpoint>& list, const std::string& name) {
  for (const auto& ep : list)
    if (ep.name == name) return true;
  return false;
}

// Waits up to 5 s for `done`; JACK shows port changes to other clients a little later.
template <typename F>
bool eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Stops `server` (a TestJack) while the main queue runs, as a program's always does, so that
// the program looks at the going as it comes; returns once `peer`, a client of this process, has
// heard of it and the program's change handler has had its moment. The server is then started
// again from the caller's thread: its keeper ends with the thread that started it.
template <class Server>
bool stopWhileServing(Server& server, MidiClient& peer) {
  auto stopped = std::async(std::launch::async, [&] { return server.stop(); });
  if (!Queue::runMainUntil([&] { return stopped.wait_for(0s) == std::future_status::ready; },
                           30s) ||
      !stopped.get())
    return false;
  if (!Queue::runMainUntil([&] { return !peer.online(); }, 20s)) return false;
  Queue::runMainFor(300ms);
  return true;
}

}  // namespace marovek::test

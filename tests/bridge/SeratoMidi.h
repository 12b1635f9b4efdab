// Serato's MIDI side for Bridge tests: a JACK client that reads the Bridge's source
// "MAROVEK WiFi" and plays feedback into its destination.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/midi/MidiClient.h"
#include "shared/UMPParser.h"
#include "shared/Ump.h"
#include "tests/SentForm.h"

namespace marovek::bridge::test {

class SeratoMidi {
 public:
  using Bytes = std::vector<uint8_t>;
  using ms = std::chrono::milliseconds;

  SeratoMidi()
      : parser_(true, [this](Bytes m) {
          marovek::test::toSentForm(m);
          got_.push_back(std::move(m));
          at_.push_back(std::chrono::steady_clock::now());
        }) {
    client_ = MidiClient::create("Serato test");
    if (!client_) return;
    in_ = client_->inputPort("in", [this](const UMPEventList& l) {
      std::lock_guard lock(mu_);
      parser_.feed(l);
      cv_.notify_all();
    });
    out_ = client_->outputPort("out");
  }
  bool ok() const { return client_ != nullptr; }

  // Waits for the Bridge's endpoints and connects to its source.
  bool attach(ms wait = ms(10000)) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      MidiRef src = find(client_->sources()), dst = find(client_->destinations());
      if (src && dst && client_->connectSource(in_, src)) {
        dest_ = dst;
        std::this_thread::sleep_for(ms(100));  // the connection settles in JACK's graph
        return true;
      }
      std::this_thread::sleep_for(ms(50));
    }
    return false;
  }
  void send(const Bytes& message) {
    UMPEventList l;
    l.add(ump(message));
    client_->send(out_, dest_, l);
  }
  // Waits until `n` messages arrived in all (or the time is up); returns them all.
  std::vector<Bytes> wait(size_t n, ms limit = ms(3000)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
    return got_;
  }
  std::vector<Bytes> now() {
    std::lock_guard lock(mu_);
    return got_;
  }
  // When each message of now() arrived.
  std::vector<std::chrono::steady_clock::time_point> arrivals() {
    std::lock_guard lock(mu_);
    return at_;
  }

 private:
  static MidiRef find(const std::vector<MidiEndpoint>& eps) {
    for (const auto& e : eps)
      if (e.name.find("MAROVEK WiFi") != std::string::npos) return e.ref;
    return 0;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Bytes> got_;
  std::vector<std::chrono::steady_clock::time_point> at_;
  UMPParser parser_;
  std::shared_ptr<MidiClient> client_;
  MidiRef in_ = 0, out_ = 0, dest_ = 0;
};

}  // namespace marovek::bridge::test

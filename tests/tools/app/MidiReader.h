// Reads the app's MIDI source the way Serato does: an input port of another JACK client,
// connected to the source by name. Collects the MIDI 1.0 bytes of every channel-voice word.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/midi/MidiClient.h"
#include "tests/SentForm.h"

namespace marovek::app {

class MidiReader {
 public:
  using Bytes = std::vector<uint8_t>;

  MidiReader() {
    client = MidiClient::create("serato reader");
    if (!client) return;
    port = client->inputPort("in", [this](const UMPEventList& l) {
      std::lock_guard lock(mu_);
      for (uint32_t w : l.words()) {
        Bytes m;
        for (int shift : {16, 8, 0}) m.push_back(static_cast<uint8_t>(w >> shift));
        marovek::test::toSentForm(m);
        bytes_.insert(bytes_.end(), m.begin(), m.end());
      }
      cv_.notify_all();
    });
  }

  // How many sources carry `name` now.
  size_t count(const std::string& name) {
    size_t n = 0;
    for (const MidiEndpoint& e : client->sources()) n += e.name == name;
    return n;
  }
  // How many sources carry `name` once that is `n`, or after 5 s: a source made or ended by
  // another client reaches this one's listing a moment later on some servers (PipeWire).
  size_t settled(const std::string& name, size_t n) {
    for (int i = 0; i < 500 && count(name) != n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return count(name);
  }
  std::optional<MidiEndpoint> find(const std::string& name) {
    for (const MidiEndpoint& e : client->sources())
      if (e.name == name) return e;
    return std::nullopt;
  }
  // Waits (up to 5 s) until the source is listed, then connects to it.
  bool connect(const std::string& name) {
    for (int i = 0; i < 500; ++i) {
      if (auto e = find(name)) return client->connectSource(port, e->ref);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits until `n` bytes arrived (or `limit`); returns and forgets what is there.
  Bytes take(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return bytes_.size() >= n; });
    Bytes out;
    out.swap(bytes_);
    return out;
  }

  std::shared_ptr<MidiClient> client;
  MidiRef port = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Bytes bytes_;
};

}  // namespace marovek::app

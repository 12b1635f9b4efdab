/*
 * Acts as a MIDI device through a JACK client, with output ports for sources and input ports for
 * destinations. Test threads queue messages with play and read what arrived through received and
 * wait, while JACK calls process, which hands on to cycle. Each cycle first collects the input,
 * which may queue a reply, and then writes the queued messages that are due, so a reply with a
 * delay of zero goes out in the same cycle. The queue, the received messages and the reply rule
 * are shared between these threads under mu_.
 */
#include "tests/peers/fake_pads/PadDevice.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include "tests/SentForm.h"

namespace marovek::fake {

PadDevice::PadDevice(const std::string& client, const std::vector<std::string>& sources,
                     const std::vector<std::string>& destinations) {
  jack_status_t status;
  client_ = jack_client_open(client.c_str(), JackNoStartServer, &status);
  if (!client_) return;
  for (const auto& n : sources)
    outs_.push_back(
        jack_port_register(client_, n.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0));
  for (const auto& n : destinations)
    ins_.push_back(
        jack_port_register(client_, n.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0));
  // Sized before activation, since cycle indexes got_ by port as soon as JACK calls it.
  got_.resize(ins_.size());
  jack_set_process_callback(client_, &PadDevice::process, this);
  if (jack_activate(client_) != 0) {
    jack_client_close(client_);
    client_ = nullptr;
  }
}

PadDevice::~PadDevice() {
  if (client_) {
    jack_deactivate(client_);
    jack_client_close(client_);
  }
}

void PadDevice::play(size_t source, const Bytes& message) {
  std::lock_guard lock(mu_);
  pending_.push_back({source, message, Clock::now()});
}

std::vector<PadDevice::Got> PadDevice::received(size_t destination) {
  std::lock_guard lock(mu_);
  return destination < got_.size() ? got_[destination] : std::vector<Got>{};
}

std::vector<PadDevice::Bytes> PadDevice::wait(size_t destination, size_t n, ms limit) {
  std::unique_lock lock(mu_);
  std::vector<Bytes> out;
  if (destination >= got_.size()) return out;
  cv_.wait_for(lock, limit, [&] { return got_[destination].size() >= n; });
  // May give more than n messages, or fewer after a timeout: it is everything since the last
  // clear.
  for (const auto& g : got_[destination]) out.push_back(g.bytes);
  return out;
}

void PadDevice::clear(size_t destination) {
  std::lock_guard lock(mu_);
  if (destination < got_.size()) got_[destination].clear();
}

void PadDevice::answer(size_t destination, size_t source, std::optional<ms> delay) {
  std::lock_guard lock(mu_);
  answer_ = Answer{destination, source, delay};
}

int PadDevice::process(uint32_t frames, void* self) {
  static_cast<PadDevice*>(self)->cycle(frames);
  return 0;
}

// A test peer: the lock is short and its other holders never block, so the real-time cycle
// may take it.
void PadDevice::cycle(uint32_t frames) {
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  for (size_t i = 0; i < ins_.size(); ++i) {
    void* buf = jack_port_get_buffer(ins_[i], frames);
    uint32_t n = jack_midi_get_event_count(buf);
    for (uint32_t e = 0; e < n; ++e) {
      jack_midi_event_t ev;
      if (jack_midi_event_get(&ev, buf, e) != 0) continue;
      Bytes m(ev.buffer, ev.buffer + ev.size);
      marovek::test::toSentForm(m);
      // Only a message that starts with F0 draws the reply; a rule whose delay is nullopt draws
      // none.
      if (answer_ && answer_->destination == i && answer_->delay && !m.empty() && m[0] == 0xF0)
        pending_.push_back(
            {answer_->source, {0xF0, 0x00, 0x32, 0x01, 0x08, 0xF7}, now + *answer_->delay});
      got_[i].push_back({std::move(m), now});
    }
  }
  std::vector<void*> bufs;
  for (auto* p : outs_) {
    void* buf = jack_port_get_buffer(p, frames);
    // JACK needs an output MIDI buffer cleared in each cycle before events are written.
    jack_midi_clear_buffer(buf);
    bufs.push_back(buf);
  }
  for (auto it = pending_.begin(); it != pending_.end();) {
    // A message not yet due is passed over and kept, so a later one that is due can overtake it.
    if (it->due > now || it->source >= bufs.size()) {
      ++it;
      continue;
    }
    jack_midi_event_write(bufs[it->source], 0, it->bytes.data(), it->bytes.size());
    it = pending_.erase(it);
  }
  cv_.notify_all();
}

}  // namespace marovek::fake

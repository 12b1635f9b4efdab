#include "platform/audio/AudioInput.h"

#include <jack/jack.h>
#include <jack/ringbuffer.h>
#include <semaphore.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include "platform/Clock.h"
#include "platform/jack/JackClients.h"

namespace marovek {

namespace {

// A record in the ring: the header, then `frames` floats of each channel in turn.
struct Header {
  double t0;
  uint32_t frames;
};

}  // namespace

struct AudioInput::Impl {
  AudioInput* owner = nullptr;
  jack_client_t* jc = nullptr;
  uint64_t id = 0;  // JackClients' number of jc
  // Held while the client is being set up: an eviction (its server went away) waits for it.
  std::mutex setup;
  std::atomic<bool> lost{false};
  std::vector<jack_port_t*> ports;
  jack_ringbuffer_t* ring = nullptr;
  sem_t wake{};
  bool haveSem = false;
  std::thread reader;
  std::atomic<bool> stop{false};
  Handler on;

  // The real-time side: no allocation, no lock. A period that does not fit is dropped whole.
  static int process(jack_nframes_t n, void* arg) {
    auto& im = *static_cast<Impl*>(arg);
    const size_t need = sizeof(Header) + size_t(n) * im.ports.size() * sizeof(float);
    if (jack_ringbuffer_write_space(im.ring) < need) {
      im.owner->dropped_.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
    // The period now handed over was captured during the cycle before this one.
    double ageMs = n * 1000.0 / jack_get_sample_rate(im.jc);
    jack_nframes_t frames = 0;
    jack_time_t cur = 0, next = 0;
    float periodUs = 0;
    if (jack_get_cycle_times(im.jc, &frames, &cur, &next, &periodUs) == 0) {
      const auto since = static_cast<int64_t>(jack_get_time()) - static_cast<int64_t>(cur);
      ageMs = (static_cast<double>(since) + periodUs) / 1000.0;
    }
    const Header h{nowMs() - ageMs, n};
    jack_ringbuffer_write(im.ring, reinterpret_cast<const char*>(&h), sizeof h);
    for (auto* p : im.ports) {
      const auto* data = static_cast<const char*>(jack_port_get_buffer(p, n));
      jack_ringbuffer_write(im.ring, data, size_t(n) * sizeof(float));
    }
    sem_post(&im.wake);
    return 0;
  }

  void drain() {
    for (;;) {
      const size_t have = jack_ringbuffer_read_space(ring);
      if (have < sizeof(Header)) return;
      Header h{};
      jack_ringbuffer_peek(ring, reinterpret_cast<char*>(&h), sizeof h);
      const size_t body = size_t(h.frames) * ports.size() * sizeof(float);
      if (have < sizeof h + body) return;  // the rest of the record is still being written
      jack_ringbuffer_read_advance(ring, sizeof h);
      Buffer b;
      b.t0 = h.t0;
      b.frames = h.frames;
      b.channels.resize(ports.size());
      for (auto& c : b.channels) {
        c.resize(h.frames);
        jack_ringbuffer_read(ring, reinterpret_cast<char*>(c.data()), c.size() * sizeof(float));
      }
      on(std::move(b));
    }
  }

  void run() {
    for (;;) {
      while (sem_wait(&wake) != 0 && errno == EINTR) {
      }
      if (stop.load()) return;
      drain();
    }
  }

  std::pair<Failure, std::string> start(int channels, const Device& device);

  ~Impl() {
    JackClients::close(id);  // no callback runs after this
    if (reader.joinable()) {
      stop.store(true);
      sem_post(&wake);
      reader.join();
    }
    if (haveSem) sem_destroy(&wake);
    if (ring) jack_ringbuffer_free(ring);
  }
};

std::optional<AudioInput::Device> AudioInput::find(const std::string& name) {
  const JackClients::Probe probe("MAROVEK DVS list");
  jack_client_t* jc = probe.handle();
  if (!jc) return std::nullopt;
  Device d;
  d.rate = jack_get_sample_rate(jc);
  const std::string prefix = name + ":";
  if (const char** all = jack_get_ports(jc, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput)) {
    for (const char** p = all; *p; ++p)
      if (std::string_view(*p).starts_with(prefix)) d.ports.emplace_back(*p);
    jack_free(all);
  }
  if (d.ports.empty()) return std::nullopt;
  return d;
}

bool AudioInput::serverAnswers() {
  return JackClients::Probe("MAROVEK DVS list").handle() != nullptr;
}

uint64_t AudioInput::serverReturns() { return JackClients::serverReturns(); }

AudioInput::Opened AudioInput::open(const std::string& client, const Device& device, int channels,
                                    Handler on) {
  Opened r;
  r.input.reset(new AudioInput);
  Impl* im = (r.input->impl_ = std::make_unique<Impl>()).get();
  im->owner = r.input.get();
  im->on = std::move(on);
  channels = std::clamp(channels, 0, static_cast<int>(device.ports.size()));
  {
    std::lock_guard setup(im->setup);
    JackClients::Hooks hooks;
    hooks.evict = [im] {
      std::lock_guard wait(im->setup);
      im->lost.store(true);
    };
    hooks.lost = [im] { im->lost.store(true); };
    hooks.process = &Impl::process;
    hooks.processArg = im;
    const JackClients::Client c = JackClients::open(client, std::move(hooks));
    im->jc = c.handle;
    im->id = c.id;
    if (!im->jc) {
      char b[64];
      std::snprintf(b, sizeof b, "JACK client refused (status 0x%x)", unsigned(c.status));
      r.failure = Failure::Start;
      r.error = b;
    } else {
      r.input->rate_ = jack_get_sample_rate(im->jc);
      std::tie(r.failure, r.error) = im->start(channels, device);
    }
  }
  // A failed opening's client (its ports with it) and reader end here, before it is tried
  // again; outside the set-up's lock, which an eviction may be waiting for.
  if (r.failure != Failure::None) r.input.reset();
  return r;
}

std::pair<AudioInput::Failure, std::string> AudioInput::Impl::start(int channels,
                                                                    const Device& device) {
  for (int i = 0; i < channels; ++i) {
    const std::string port = "in_" + std::to_string(i + 1);
    jack_port_t* p =
        jack_port_register(jc, port.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    if (!p) return {Failure::Start, "JACK port " + port + " refused"};
    ports.push_back(p);
  }
  // Room for many periods of the largest buffer JACK allows, so only a stalled reader loses any.
  const size_t record = sizeof(Header) + size_t(8192) * std::max(channels, 1) * sizeof(float);
  ring = jack_ringbuffer_create(16 * record);
  if (!ring || sem_init(&wake, 0, 0) != 0) return {Failure::Start, "out of memory"};
  haveSem = true;
  reader = std::thread([this] { run(); });
  auto refused = [](Step s) {
    auto* f = refuse.load();
    return f && f(s);
  };
  if (refused(Step::Activate) || jack_activate(jc) != 0)
    return {Failure::Start, "JACK refused to activate the client"};
  for (int i = 0; i < channels; ++i) {
    const int rc = refused(Step::Connect)
                       ? EPERM
                       : jack_connect(jc, device.ports[i].c_str(), jack_port_name(ports[i]));
    if (rc != 0 && rc != EEXIST) return {Failure::Select, device.ports[i]};
  }
  return {Failure::None, {}};
}

std::atomic<bool (*)(AudioInput::Step)> AudioInput::refuse{nullptr};

bool AudioInput::lost() const { return impl_->lost.load(); }

AudioInput::~AudioInput() = default;

}  // namespace marovek

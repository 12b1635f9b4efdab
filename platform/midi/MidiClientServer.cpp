// The JACK client behind a MidiClient: made when the MidiClient is, and made again, with every
// port under its name and every connection, whenever the server comes (back).
#include <jack/jack.h>

#include <utility>

#include "platform/jack/JackClients.h"
#include "platform/midi/MidiClient.h"
#include "platform/midi/MidiClientImpl.h"

namespace marovek {

using namespace midi_impl;

MidiClient::Impl::Impl() { sem_init(&wake, 0, 0); }

MidiClient::Impl::~Impl() {
  for (Slot& s : slots) {
    if (s.ring) jack_ringbuffer_free(s.ring);
  }
  sem_destroy(&wake);
}

std::shared_ptr<MidiClient> MidiClient::create(const std::string& name, ChangeHandler onChange) {
  std::shared_ptr<MidiClient> c(new MidiClient());
  c->impl_ = std::make_shared<Impl>();
  Impl& im = *c->impl_;
  im.requested = name;
  im.name = name;
  im.onChange = std::move(onChange);
  im.revive(false);
  // The receive thread keeps the inside alive: it may outlive the client while a server that
  // does not answer holds it (see the destructor).
  im.reader = std::thread([keep = c->impl_] { keep->receiveLoop(); });
  return c;
}

MidiClient::~MidiClient() {
  if (!impl_) return;
  Impl& im = *impl_;
  bool opening;
  {
    std::lock_guard lock(im.openMu);
    im.stopping.store(true);
    opening = im.opening;
  }
  if (opening) {
    // The opening holds the client's locks while a server that takes the connection and never
    // answers holds it: the loop closes what it opened once it can. Nothing is told meanwhile.
    std::lock_guard d(im.dispatchMu);
    im.onChange = nullptr;
  } else {
    im.close();
  }
  sem_post(&im.wake);
  // Dropped from one of our own receivers, or held by a server that takes the connection and
  // never answers: the loop ends by itself, once it can.
  if (im.reader.get_id() == std::this_thread::get_id() || opening) {
    im.reader.detach();
  } else if (im.reader.joinable()) {
    im.reader.join();
  }
}

void MidiClient::Impl::close() {
  uint64_t id;
  {
    std::lock_guard lock(mu);
    std::unique_lock client(jcMu);
    dead.store(true);
    id = std::exchange(jcId, 0);
    jc = nullptr;
  }
  JackClients::close(id);  // no callback runs after this
}

// A client is made and, once it runs, takes the place of the one that went away: its ports are
// registered under their names and the connections made again. False when no
// server answers (or it would not run the client): the caller asks again later.
bool MidiClient::Impl::revive(bool tell) {
  {
    std::lock_guard lock(openMu);
    if (stopping.load()) return false;
    opening = true;
  }
  // Every step of the opening may wait on the server, up to the connections made again.
  struct Opened {
    Impl& im;
    ~Opened() {
      std::lock_guard lock(im.openMu);
      im.opening = false;
    }
  } opened{*this};
  // Set when JackClients closes the client before it took its place.
  auto gone = std::make_shared<std::atomic<bool>>(false);
  JackClients::Hooks hooks;
  hooks.evict = [this, gone] {
    gone->store(true);
    evicted();
  };
  // Set by this client's own loss, before `dead`: adopt() looks at it after it clears `dead`,
  // so a loss told at any moment of the adoption stands.
  auto lost = std::make_shared<std::atomic<bool>>(false);
  hooks.lost = [this, lost] {
    lost->store(true);
    dead.store(true);
    noteChange();
  };
  hooks.process = &Impl::process;
  hooks.processArg = this;
  const JackClients::Client c = JackClients::open(requested, std::move(hooks));
  if (!c.handle) return false;
  if (stopping.load()) {
    JackClients::close(c.id);
    return false;
  }
  bool ok = false;
  {
    // Until the client has taken its place, an eviction waits for this.
    std::lock_guard making(reviveMu);
    ok = !gone->load() && adopt(c.handle, c.id, *gone, *lost);
  }
  if (!ok) {
    if (!gone->load()) JackClients::close(c.id);
    return false;
  }
  reconnect();
  if (tell) noteChange();
  return true;
}

// Under reviveMu.
bool MidiClient::Impl::adopt(jack_client_t* nc, uint64_t id, const std::atomic<bool>& gone,
                             const std::atomic<bool>& lost) {
  // The mark before any port (see MARK): a client without it would show its endpoints as
  // another program's.
  if (!jack_port_register(nc, MARK.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0))
    return false;
  jack_set_port_registration_callback(nc, &Impl::onPortRegistered, this);
  jack_set_port_rename_callback(nc, &Impl::onPortRenamed, this);
  jack_set_port_connect_callback(nc, &Impl::onPortConnect, this);
  const size_t portBytes = jack_port_type_get_buffer_size(nc, JACK_DEFAULT_MIDI_TYPE);
  if (portBytes > SEQUENCE_OVERHEAD + eventCost(0)) cycleBytes.store(portBytes - SEQUENCE_OVERHEAD);
  // A server that answers may still refuse the activation for a while: it waits a few hundred
  // ms for its graph to switch, and the graph does not switch while it holds a client that went
  // without closing (a program that ended or crashed, as a Bridge restarted after a crash) until
  // it has let that client go. Such a refusal passes: ask again for a while.
  // An eviction (the server went away) ends the asking at once: it waits for reviveMu, and
  // JackClients holds every other client's opening and closing until it has its way.
  const auto until = Clock::now() + ACTIVATE_PATIENCE;
  const auto activate = activateStep.load();
  while ((activate ? activate(nc) : jack_activate(nc)) != 0) {
    if (stopping.load() || gone.load() || lost.load() || Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::lock_guard lock(mu);
  if (stopping.load() || gone.load()) return false;
  std::unique_lock client(jcMu);
  jc = nc;
  jcId = id;
  name = jack_get_client_name(nc);
  // The ports come once the client runs: JACK refuses a connection to a client that is not
  // active yet, so a port shown earlier would fail a peer that saw it and connected at once.
  for (size_t i = 0; i < slotCount.load(); ++i) {
    Slot& s = slots[i];
    if (!s.used) continue;
    s.port = registerPort(nc, s);
    if (!s.port) continue;
    // What waited for the old client is stale now: a note played seconds late is worse than one
    // lost. A SysEx cut by the loss starts anew.
    jack_ringbuffer_read_advance(s.ring, jack_ringbuffer_read_space(s.ring));
    if (s.encoder) s.encoder = std::make_unique<Midi1Encoder>(MAX_MESSAGE);
    s.checkedGen = UINT64_MAX;
    s.live.store(true, std::memory_order_release);
  }
  if (const auto step = runningStep.load()) step(*this, lost);
  dead.store(false);
  // The server may have gone meanwhile, its hook storing `dead` before this: the loss stands,
  // and the receive loop revives the client once a server answers again.
  if (lost.load()) dead.store(true);
  return true;
}

// Called by JackClients (on a thread opening a client) before it closes ours, whose server went
// away: from here on neither the client nor its ports are used.
void MidiClient::Impl::evicted() {
  std::lock_guard making(reviveMu);
  std::lock_guard lock(mu);
  std::unique_lock client(jcMu);
  dead.store(true);
  quiesce();
  for (size_t i = 0; i < slotCount.load(); ++i) slots[i].port = nullptr;
  jc = nullptr;
  jcId = 0;
  noteChange();
}

// Under mu: the real-time callback leaves every slot alone from here on. A client thrown out of
// a server that still runs may be in a cycle; a client whose server is gone is not, and waits
// for a cycle that never comes.
void MidiClient::Impl::quiesce() {
  for (size_t i = 0; i < slotCount.load(); ++i) slots[i].live.store(false);
  const auto until = Clock::now() + std::chrono::milliseconds(200);
  while (inCycle.load() && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

void MidiClient::Impl::receiveLoop() {
  std::optional<Clock::time_point> pending, rewiring;
  bool down = dead.load();
  auto nextTry = Clock::now() + RETRY;
  while (!stopping.load()) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_nsec += 10'000'000;
    if (ts.tv_nsec >= 1'000'000'000) {
      ts.tv_sec += 1;
      ts.tv_nsec -= 1'000'000'000;
    }
    sem_timedwait(&wake, &ts);
    // What arrived before a loss is handed over first.
    drain();
    if (dead.load()) {
      if (!down) {
        down = true;
        std::lock_guard lock(mu);
        quiesce();
        nextTry = Clock::now() + RETRY;
      }
      if (Clock::now() >= nextTry) {
        if (revive(true))
          down = false;
        else
          nextTry = Clock::now() + RETRY;
      }
    }
    if (changed.exchange(false)) pending = Clock::now();
    if (rewired.exchange(false) && !rewiring) rewiring = Clock::now();
    if (pending && Clock::now() - *pending >= CHANGE_SETTLE) {
      pending.reset();
      rewiring.reset();
      reconnect();
      std::lock_guard lock(dispatchMu);
      if (onChange) onChange();
    } else if (rewiring && !pending && Clock::now() - *rewiring >= CHANGE_SETTLE) {
      // Only connections changed: no endpoint came or went, so nobody is told.
      rewiring.reset();
      reconnect();
    }
  }
  // A client opened after its owner let go (see the destructor).
  close();
}

}  // namespace marovek

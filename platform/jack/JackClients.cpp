#include "platform/jack/JackClients.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace marovek {

namespace {

using Steady = std::chrono::steady_clock;

struct Record {
  uint64_t id = 0;
  jack_client_t* handle = nullptr;
  JackClients::Hooks hooks;
  std::atomic<uint64_t> cycles{0};
  // Set once, by whoever finds the loss first: the shutdown notice or the watch.
  std::atomic<bool> lost{false};
  std::atomic<int64_t> lostAt{0};  // Steady ticks
  // The watch's view, under State::mu.
  uint64_t seenCycles = 0;
  Steady::time_point movedAt{};
  Steady::time_point askedAt{};
};

enum class Known { Unknown, Present, Absent };

struct State {
  std::mutex mu;  // the records, and every open and close
  std::map<uint64_t, std::unique_ptr<Record>> records;
  uint64_t nextId = 0;
  // Set by a client's loss: the records open now belong to a server that went away.
  std::atomic<bool> lost{false};

  std::mutex serverMu;  // held while the handler runs, so changes are told in order
  Known known = Known::Unknown;
  bool everPresent = false;
  std::atomic<uint64_t> returns{0};
  JackClients::ServerHandler handler;

  std::once_flag watchOnce;
};

State& state() {
  static State* s = new State;  // used by clients closed while the process exits
  return *s;
}

void quiet(const char*) {}

void report(bool present) {
  State& s = state();
  std::lock_guard lock(s.serverMu);
  const Known now = present ? Known::Present : Known::Absent;
  if (s.known == now) return;
  const Known was = std::exchange(s.known, now);
  const bool first = !s.everPresent;
  if (present) s.everPresent = true;
  if (present && was == Known::Absent) s.returns.fetch_add(1);
  if (was == Known::Unknown && present) return;  // the usual start: nothing to say
  if (s.handler) s.handler(present, first);
}

// The client's server went away: said once, whoever finds it first.
void lose(Record& r) {
  if (r.lost.exchange(true)) return;
  r.lostAt.store(Steady::now().time_since_epoch().count());
  state().lost.store(true);
  if (r.hooks.lost) r.hooks.lost();
  report(false);
}

void onInfoShutdown(jack_status_t, const char*, void* arg) {
  // libjack cancels this thread when the client is closed, which another thread of ours may do
  // at any moment now: what is told here is told whole (a write to wake a queue is a point of
  // cancellation), and the cancellation comes once it is back in libjack.
  int was = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &was);
  const auto ignore = JackClients::ignoreShutdown.load();
  if (!ignore || !ignore()) lose(*static_cast<Record*>(arg));
  pthread_setcancelstate(was, nullptr);
}

int countCycles(jack_nframes_t n, void* arg) {
  auto* r = static_cast<Record*>(arg);
  r->cycles.fetch_add(1, std::memory_order_relaxed);
  return r->hooks.process ? r->hooks.process(n, r->hooks.processArg) : 0;
}

// Closing the process's last client, libjack sets the signal mask it found when the first was
// opened, on whatever thread closes: the closing thread keeps its own (a thread that takes its
// signals from a descriptor must not have them delivered, nor another have them blocked).
// A lost client waits out the grace after its loss first (see the header).
void closeRecord(Record& r) {
  if (r.lost.load()) {
    const auto at = Steady::time_point(Steady::duration(r.lostAt.load()));
    const auto since = Steady::now() - at;
    if (since < JackClients::LOSS_GRACE)
      std::this_thread::sleep_for(JackClients::LOSS_GRACE - since);
    if (const auto told = JackClients::closingLost.load())
      told(std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - at));
  }
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  jack_client_close(r.handle);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

// Under State::mu.
void evictAll(State& s) {
  for (auto& [id, r] : s.records) {
    if (r->hooks.evict) r->hooks.evict();
    closeRecord(*r);
  }
  s.records.clear();
}

// Under State::mu: a client whose cycles have stood still for STALL (or that has run none since
// it was opened that long ago: one not activated yet, or whose activation is refused) is asked to
// register a port. A server that is there takes it (one that is stopped holds the asking until
// it runs again, as it would any other request); one that is gone refuses at once.
void look(Record& r, Steady::time_point now) {
  if (r.lost.load()) return;
  const uint64_t c = r.cycles.load(std::memory_order_relaxed);
  if (c != r.seenCycles) {
    r.seenCycles = c;
    r.movedAt = now;
    return;
  }
  if (now - r.movedAt < JackClients::STALL || now - r.askedAt < JackClients::STALL) return;
  r.askedAt = now;
  // A ':' after the '~' is in no name a program of ours gives a port.
  jack_port_t* p =
      jack_port_register(r.handle, "~:alive", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  if (p)
    jack_port_unregister(r.handle, p);
  else
    lose(r);
}

void watch() {
  State& s = state();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::lock_guard lock(s.mu);
    const auto now = Steady::now();
    for (auto& [id, r] : s.records) look(*r, now);
  }
}

}  // namespace

JackClients::Client JackClients::open(const std::string& name, Hooks hooks) {
  static std::once_flag once;
  std::call_once(once, [] {
    // libjack reports a missing server on stderr; that case is an ordinary result here.
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
  });
  State& s = state();
  auto r = std::make_unique<Record>();
  r->hooks = std::move(hooks);
  Client c;
  {
    std::lock_guard lock(s.mu);
    if (s.lost.exchange(false)) evictAll(s);
    c.handle = jack_client_open(name.c_str(), JackNoStartServer, &c.status);
    if (c.handle) {
      r->handle = c.handle;
      r->id = c.id = ++s.nextId;
      jack_on_info_shutdown(c.handle, &onInfoShutdown, r.get());
      // The owner's callback, if any, behind one that counts the cycles.
      jack_set_process_callback(c.handle, &countCycles, r.get());
      r->movedAt = Steady::now();
      s.records.emplace(c.id, std::move(r));
    }
  }
  if (c.handle) {
    // The watch lives as long as the process; its thread blocks no signal a queue takes from a
    // descriptor (it is made here, with the caller's mask, and never waits on one).
    std::call_once(s.watchOnce, [] { std::thread(watch).detach(); });
  }
  // Only a server that did not answer is news: a name refused is not.
  if (c.handle || (c.status & JackServerFailed)) report(c.handle != nullptr);
  return c;
}

JackClients::Client JackClients::open(const std::string& name) { return open(name, Hooks()); }

void JackClients::close(uint64_t id) {
  if (id == 0) return;
  State& s = state();
  std::lock_guard lock(s.mu);
  auto it = s.records.find(id);
  if (it == s.records.end()) return;
  closeRecord(*it->second);  // no callback runs after this
  s.records.erase(it);
}

uint64_t JackClients::serverReturns() { return state().returns.load(); }

JackClients::Probe::Probe(const std::string& name)
    : use_(std::make_shared<std::mutex>()), held_(*use_) {
  Hooks hooks;
  hooks.evict = [use = use_] { std::lock_guard wait(*use); };
  client_ = open(name, std::move(hooks));
}

JackClients::Probe::~Probe() {
  held_.unlock();
  close(client_.id);
}

void JackClients::onServer(ServerHandler handler) {
  State& s = state();
  std::lock_guard lock(s.serverMu);
  s.handler = std::move(handler);
}

std::string JackClients::serverLine(bool present, bool first) {
  if (present)
    return first ? "JACK: сервер ответил — MIDI и аудиовход подключаются"
                 : "JACK: сервер снова отвечает — MIDI и аудиовход подключаются";
  return first ? "JACK: сервер не отвечает — MIDI и аудиовход подключатся, когда он запустится"
               : "JACK: сервер пропал — MIDI и аудиовход ждут его";
}

}  // namespace marovek

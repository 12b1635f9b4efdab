#include "platform/jack/JackClients.h"

#include <jack/jack.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace marovek {

namespace {

struct Record {
  uint64_t id = 0;
  jack_client_t* handle = nullptr;
  JackClients::Hooks hooks;
};

enum class Known { Unknown, Present, Absent };

struct State {
  std::mutex mu;  // the records, and every open and close
  std::map<uint64_t, std::unique_ptr<Record>> records;
  uint64_t nextId = 0;
  // Set by a client's shutdown: the records open now belong to a server that went away.
  std::atomic<bool> lost{false};

  std::mutex serverMu;  // held while the handler runs, so changes are told in order
  Known known = Known::Unknown;
  bool everPresent = false;
  JackClients::ServerHandler handler;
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
  if (was == Known::Unknown && present) return;  // the usual start: nothing to say
  if (s.handler) s.handler(present, first);
}

void onInfoShutdown(jack_status_t, const char*, void* arg) {
  // libjack cancels this thread when the client is closed, which another thread of ours may do
  // at any moment now: what is told here is told whole (a write to wake a queue is a point of
  // cancellation), and the cancellation comes once it is back in libjack.
  int was = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &was);
  auto* r = static_cast<Record*>(arg);
  state().lost.store(true);
  if (r->hooks.lost) r->hooks.lost();
  report(false);
  pthread_setcancelstate(was, nullptr);
}

// Closing the process's last client, libjack sets the signal mask it found when the first was
// opened, on whatever thread closes: the closing thread keeps its own (a thread that takes its
// signals from a descriptor must not have them delivered, nor another have them blocked).
void closeKeepingSignals(jack_client_t* handle) {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  jack_client_close(handle);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

// Under State::mu.
void evictAll(State& s) {
  for (auto& [id, r] : s.records) {
    if (r->hooks.evict) r->hooks.evict();
    closeKeepingSignals(r->handle);
  }
  s.records.clear();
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
      s.records.emplace(c.id, std::move(r));
    }
  }
  // Only a server that did not answer is news: a name refused is not.
  if (c.handle || (c.status & JackServerFailed)) report(c.handle != nullptr);
  return c;
}

void JackClients::close(uint64_t id) {
  if (id == 0) return;
  State& s = state();
  std::lock_guard lock(s.mu);
  auto it = s.records.find(id);
  if (it == s.records.end()) return;
  closeKeepingSignals(it->second->handle);  // no callback of it runs after this
  s.records.erase(it);
}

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

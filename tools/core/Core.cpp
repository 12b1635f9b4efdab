/*
 * Builds the core in two steps and supplies its fixed paths. create() first puts the object in a
 * shared_ptr and then runs init(), because the closures made there hold a weak reference that a
 * constructor cannot obtain. init() ties the phone output, the sequencer and the Serato client
 * back to the core before it starts the one-second pulse and loads the presets.
 */
#include "tools/core/Core.h"

#include <chrono>
#include <utility>

#include "platform/Queue.h"
#include "platform/TimerSource.h"
#include "shared/Log.h"
#include "shared/Support.h"

#ifndef MAROVEK_PROJECT_DIR
#define MAROVEK_PROJECT_DIR ""
#endif

namespace marovek {

using namespace std::chrono_literals;

std::shared_ptr<Core> Core::create(std::string peerName, bool advertise, bool logMode) {
  auto core = std::make_shared<Core>(std::move(peerName), advertise, logMode);
  core->init();
  return core;
}

Core::Core(std::string peerName, bool advertise, bool mode)
    : phone(std::make_shared<PhoneOut>()),
      sampler(std::make_shared<Sampler>()),
      log([](std::string_view text) { Log::line(text); }),
      ctl(std::make_shared<Controllers>()),
      seq(std::make_shared<SeqState>()),
      media(Queue::concurrent("media")) {
  for (int i = 0; i < DECKS; ++i) decks.push_back(std::make_shared<Deck>());
  serato = std::make_shared<SeratoClient>(std::move(peerName), advertise);
  logMode = mode;
}

void Core::init() {
  // Weak, because the core owns the objects that store these closures; a strong reference would
  // form a cycle and keep the core alive.
  std::weak_ptr<Core> weak = weak_from_this();
  phone->decksOf = [weak]() -> const std::vector<std::shared_ptr<Deck>>* {
    auto c = weak.lock();
    // The pointer leads into the core itself, so it must not be kept beyond the core's life.
    return c ? &c->decks : nullptr;
  };
  phone->deckJSON = [weak](int deck) {
    auto c = weak.lock();
    return c ? c->deckJSON(deck) : JS();
  };
  wireSeq();
  serato->log = [weak](std::string_view text) {
    if (auto self = weak.lock()) self->log(text);
  };
  installSerato();
  // Made here rather than in the constructor: its handler needs the core's weak reference.
  // Every deck's state goes out at least once a second; PhoneOut decides whether to send.
  pulse = TimerSource::make(Queue::main(), [weak] {
    auto self = weak.lock();
    if (!self) return;
    for (int d = 0; d < DECKS; ++d) self->phone->dirty(d);
  });
  pulse->schedule(1s, 1s);
  pulse->resume();
  loadPresets();
}

const std::string& Core::SUPPORT() { return Support::dir(); }

const std::string& Core::projectDir() {
  // Static, so the returned reference stays valid for the whole run.
  static const std::string dir = MAROVEK_PROJECT_DIR;
  return dir;
}

std::string Core::time() { return Log::time(); }

}  // namespace marovek

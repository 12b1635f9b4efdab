#include "tools/core/CoreMain.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/Queue.h"
#include "platform/SignalSource.h"
#include "platform/TimerSource.h"
#include "platform/jack/JackClients.h"
#include "shared/AtomicFile.h"
#include "shared/Support.h"
#include "tools/core/Core.h"
#include "tools/core/Wifi.h"
#include "tools/core/host/History.h"
#include "tools/core/host/Mapping.h"
#include "tools/core/phone/SeqState.h"
#include "tools/core/process/SingleInstance.h"
#include "tools/core/sensing/JogWatch.h"
#include "tools/core/serato/OSC.h"

namespace marovek {

namespace {

using namespace std::chrono_literals;

bool has(int argc, char** argv, std::string_view arg) {
  for (int i = 1; i < argc; ++i)
    if (arg == argv[i]) return true;
  return false;
}

bool env(const char* name) { return std::getenv(name) != nullptr; }

// Writes what waits to be saved, stops the children and the Serato session, then exits 0.3 s
// later. Running it again while stopping only schedules another exit.
void stopAndExit(Core& core) {
  core.seq->flush();
  if (core.jogWatch) core.jogWatch->flush();
  History::quit(core.log);
  if (core.wifi) core.wifi->stop();
  core.serato->stop();
  Queue::main().asyncAfter(300ms, [] {
    std::fflush(stdout);
    // No static destructors: worker threads may still be running.
    std::_Exit(0);
  });
}

}  // namespace

std::optional<uint16_t> CoreMain::remotePort(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

int CoreMain::run(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (has(argc, argv, "--mapping-xml")) {
    std::string xml = Mapping::buildXml();
    std::fwrite(xml.data(), 1, xml.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  bool advertise = !env("MAROVEK_NO_ADVERTISE");
  bool logMode = has(argc, argv, "--log");
  // Never released: the process ends by exiting.
  static std::shared_ptr<Core> core = Core::create("tarnwick-helper", advertise, logMode);
  if (env("DUMP")) {
    core->phone->dump = [](std::string_view text) {
      std::string line(text);
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), stdout);
    };
  }
  if (const char* p = std::getenv("MAROVEK_REMOTE_PORT"))
    if (auto port = remotePort(p)) core->serato->server->fixedPort = *port;
  if (env("MAROVEK_APP")) SingleInstance::run([](std::string_view line) { core->log(line); });
  // Settings writes cut short by a kill leave their temporaries (device keys among them); the
  // older cores just stopped may have left theirs too.
  AtomicFile::removeStale(Support::dir());

  try {
    core->serato->start();
  } catch (const OSC::Malformed& e) {
    std::printf("не открыл порт для Serato: %s\n", e.what());
    std::fflush(stdout);
    return 1;
  }
  core->log("Core: жду Serato на порту " + std::to_string(core->serato->port()));
  // The MIDI server's going and coming, said once each, whichever client saw it.
  JackClients::onServer([](bool present, bool first) {
    Queue::main().async([line = JackClients::serverLine(present, first)] { core->log(line); });
  });
  if (!env("MAROVEK_NO_IO")) core->startIO();

  static auto term = SignalSource::make(SIGTERM, Queue::main(), [] { stopAndExit(*core); });
  if (term) term->resume();

  const pid_t parent = ::getppid();
  static auto orphan = TimerSource::make(Queue::main(), [parent] {
    if (parent == 1 || ::getppid() == parent) return;
    core->log("приложение помощника закрылось — выхожу");
    stopAndExit(*core);
  });
  orphan->schedule(2s, 2s);
  orphan->resume();

  Queue::runMain();
}

}  // namespace marovek

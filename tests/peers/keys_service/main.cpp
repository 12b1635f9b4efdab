// The helper's keystroke service alone, for tests that run the core without the app: the same
// `Keys` on UDP 127.0.0.1:47402, posting into the Serato window of $DISPLAY.
//
//   keys_service [--log FILE] [--resources DIR] [--port N]
//
// The log defaults to the helper log under $HOME, the resources to an empty folder's worth
// (no iPhone script). Prints {"event":"ready","listening":true|false} once the channel is
// open or has failed, then serves until SIGTERM, SIGINT or the end of stdin.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/FdSource.h"
#include "platform/Queue.h"
#include "platform/SignalSource.h"
#include "tools/app/Host.h"
#include "tools/app/Keys.h"

using namespace marovek;

int main(int argc, char** argv) {
  app::Keys::Config config;
  config.logFile = app::Host::logPath(app::Host::defaultHome());
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--log") {
      config.logFile = argv[i + 1];
    } else if (flag == "--resources") {
      config.resources = argv[i + 1];
    } else if (flag == "--port") {
      config.port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
    } else {
      std::fprintf(stderr, "keys_service: unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  app::Keys keys(config);
  auto end = [] { std::_Exit(0); };
  auto term = SignalSource::make(SIGTERM, Queue::main(), end);
  auto intr = SignalSource::make(SIGINT, Queue::main(), end);
  term->resume();
  intr->resume();
  auto input = FdSource::read(0, Queue::main(), [end] {
    char b[256];
    if (::read(0, b, sizeof b) <= 0) end();
  });
  input->resume();
  keys.start();
  std::printf("{\"event\":\"ready\",\"listening\":%s}\n", keys.listening() ? "true" : "false");
  std::fflush(stdout);
  Queue::runMain();
}

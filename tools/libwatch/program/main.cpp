// MAROVEK Library: started by the core while a phone shows Serato's library; lives on the
// core's datagrams.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/Descriptors.h"
#include "platform/FdSource.h"
#include "platform/Queue.h"
#include "platform/Socket.h"
#include "platform/ocr/TextRecognizer.h"
#include "platform/screen/InputPoster.h"
#include "platform/screen/ScreenCapture.h"
#include "tools/libwatch/Capture.h"
#include "tools/libwatch/Clicks.h"
#include "tools/libwatch/Program.h"
#include "tools/libwatch/Watcher.h"

using namespace marovek;

namespace {

WatchState* gState = nullptr;

// A capture failure: reported to the core first, then the process ends with status 2.
void captureFailed(const char* description) {
  if (!gState) return;
  gState->log(std::string("снимок окна: ") + description);
  gState->send({{"err", JS(description)}});
}

}  // namespace

int main(int argc, char** argv) {
  raiseDescriptorLimit();
  TextRecognizer::oneThread(argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto flagValue = [&](const std::string& flag) -> std::optional<std::string> {
    for (size_t i = 0; i < args.size(); ++i)
      if (args[i] == flag && i + 1 < args.size()) return args[i + 1];
    return std::nullopt;
  };
  auto has = [&](const std::string& flag) {
    for (const auto& a : args)
      if (a == flag) return true;
    return false;
  };

  static WatchState st;
  gState = &st;
  const int out = Socket::udp(AF_INET);
  const NetAddress core = *NetAddress::parse("127.0.0.1", Program::CORE_PORT);
  st.out = [out, core](const std::string& json) {
    if (out >= 0) (void)Socket::sendTo(out, json, core);
  };
  st.replay = has("--replay");
  st.debug = has("--dump");
  st.ocrQ = Queue::serial("ocr");
  st.framesQ = Queue::serial("frames");

  static Watcher watcher(st);
  if (const char* home = std::getenv("HOME")) watcher.logsDir = std::string(home) + "/Library/Logs";

  if (auto folder = flagValue("--replay")) std::_Exit(runReplay(st, watcher, *folder));
  if (auto file = flagValue("--shot")) std::_Exit(runShot(st, *file));

  // Connected to the core's port, the only sender taken: the system refuses everyone else's
  // datagrams instead of queueing them beside the core's commands, where a flood from another
  // program could crowd those out.
  const int in = Socket::connectUdp({.host = "127.0.0.1", .port = Program::COMMAND_PORT}, core);
  if (in < 0) std::_Exit(0);

  // The models load while the first header search runs.
  watcher.prepareReading();
  onDisplayLost(captureFailed, 2);
  static auto poster = InputPoster::open();
  static std::unique_ptr<ScreenCapture> lister = openScreen();
  static Capture capture(st, watcher);
  static Clicks clicks(st, poster.get());
  static Program program(st, watcher);

  auto fail = [](const std::string& why) {
    captureFailed(why.c_str());
    std::_Exit(2);
  };
  if (!lister) fail("нет соединения с дисплеем");
  capture.failed = fail;
  clicks.seratoWindow = [] { return largestSerato(lister->windows()); };
  // A focus click moves Serato's focus only: the core waits for no reply to it.
  watcher.click = [](double x, double y) { clicks.clickAt(x, y, false); };
  watcher.restart = [] { Queue::main().async([] { capture.restartAsync(); }); };
  program.exit = [](int status) {
    std::fflush(stderr);
    std::_Exit(status);
  };
  program.restart = [](std::function<void()> then) { capture.restartAsync(std::move(then)); };
  program.click = [](double x, double y) { clicks.clickAt(x, y); };
  program.scroll = [](const std::string& area, int64_t n, bool warp) {
    clicks.scrollArea(area, n, warp);
  };
  program.freshFrame = [](std::function<void(FramePtr)> got) { capture.grabNow(std::move(got)); };

  static auto source = FdSource::read(in, Queue::main(), [in] {
    char buf[65536];
    for (;;) {
      NetAddress from;
      ssize_t n = Socket::recvFrom(in, buf, sizeof buf, &from);
      if (n < 0) break;
      if (!Program::senderAllowed(from)) continue;
      program.onDatagram(std::string_view(buf, static_cast<size_t>(n)));
    }
  });
  source->resume();
  program.startWatchLoop();
  Queue::runMain();
}

// MAROVEK Helper: the menu-bar app. It keeps the core running for as long as it runs; the
// platform's main queue is served inside Qt's loop, so every delay of the app runs on the
// platform Clock.
#include <signal.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "platform/Descriptors.h"
#include "platform/EventLoop.h"
#include "platform/Preferences.h"
#include "platform/Queue.h"
#include "platform/SignalSource.h"
#include "tools/app/FirstRun.h"
#include "tools/app/Host.h"
#include "tools/app/Keys.h"
#include "tools/app/Model.h"
#include "tools/app/Permissions.h"
#include "tools/app/Updates.h"
#include "tools/app/program/FeatureViewMakers.h"
#include "tools/app/program/ModelObject.h"
#include "tools/app/windows/App.h"
#include "tools/app/windows/AppReport.h"
#include "tools/app/windows/AppUpdates.h"
#include "tools/app/windows/MainWindow.h"
#include "tools/app/windows/Windows.h"

using namespace marovek;
using namespace marovek::app;

namespace {

void applicationDidFinishLaunching(MenuIcon& icon, bool windowArgument) {
  // No per-user temporary folder query exists here: TMPDIR stays as inherited.
  Updates::quitOtherCopies(AppUpdates::spin);
  std::string running = Updates::bundle(), home = Host::defaultHome();
  // An accepted move relaunches from the new place: nothing more starts in this process.
  if (AppUpdates::offerMoveToApplications(running, home)) return;
  // The keystroke channel listens before the core that sends on it exists.
  Keys::shared().start();
  Host::shared().start();
  icon.start(windowArgument);
  auto lost = []() -> std::optional<int> {
    std::optional<SetupStep> step = Permissions::lostStep();
    if (!step) return std::nullopt;
    return static_cast<int>(*step);
  };
  if (FirstRun::decide(
          Preferences("com.marovek.helper", Preferences::Damaged::keptAsideAndReplaced), lost))
    openWindow("setup");
  Queue::main().asyncAfter(std::chrono::seconds(5), [running, home] {
    Queue::global().async(
        [running, home] { AppUpdates::trashStrayCopies(running, home, Host::logPath(home)); });
  });
}

void applicationWillTerminate() { Host::shared().stop(); }

}  // namespace

int main(int argc, char** argv) {
  raiseDescriptorLimit();
  bool windowArgument = std::any_of(argv + 1, argv + argc,
                                    [](const char* a) { return std::string_view(a) == "-window"; });
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);

  EventLoop& loop = *Queue::main().loop();
  loop.serving(1);
  QSocketNotifier notifier(loop.pollFd(), QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, [&loop] { loop.runOnce(0); });

  auto quit = [] { QCoreApplication::quit(); };
  auto term = SignalSource::make(SIGTERM, Queue::main(), quit);
  auto intr = SignalSource::make(SIGINT, Queue::main(), quit);
  if (term) term->resume();
  if (intr) intr->resume();

  // The one model, for the life of the process; the windows observe it.
  Model model(HttpClient(), Model::Actions{[] { Host::shared().restart(); },
                                           [] { Keys::shared().enableIPhoneMIDI(); }});
  ModelObject observed(model);
  model.start();
  installFeatureViewMakers();
  AppActions::shared().checkUpdates = [] { AppUpdates::check(); };
  AppActions::shared().makeReport = [] { AppReport::makeReport(); };
  AppActions::shared().installedVersion = [] {
    return Updates::installedVersion(Updates::bundle());
  };
  Windows windows(observed);
  MenuIcon icon(observed);

  QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { applicationWillTerminate(); });
  QTimer::singleShot(
      0, [&icon, windowArgument] { applicationDidFinishLaunching(icon, windowArgument); });
  return app.exec();
}

// Linked only into the move test's own build of the helper: every alert is answered with the
// button whose index MAROVEK_TEST_ALERT_ANSWER holds, without a window, and named on stderr.
// The helper users run never holds this.
#include <cstdio>
#include <cstdlib>

#include "tools/app/windows/App.h"

namespace {

const bool installed = [] {
  marovek::app::AppActions::shared().alert = [](const marovek::app::Alert& a) {
    const char* answer = std::getenv("MAROVEK_TEST_ALERT_ANSWER");
    int button = answer && *answer ? std::atoi(answer) : -1;
    std::fprintf(stderr, "alert: %s -> %d\n", a.message.toUtf8().constData(), button);
    return button;
  };
  return true;
}();

}  // namespace

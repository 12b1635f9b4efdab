// Widget tests of the Controllers page: one QApplication on the offscreen platform with the
// DejaVu fonts, a virtual clock for the views' polls and a fake of the core's local API.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QCoreApplication>
#include <QColor>
#include <QEvent>
#include <ostream>
#include <chrono>
#include <memory>
#include <string>

#include "platform/Queue.h"
#include "platform/VirtualClock.h"
#include "tools/app/PollLoop.h"
#include "tests/peers/fake_core_api/FakeCoreApi.h"

QT_BEGIN_NAMESPACE
inline void PrintTo(const QColor& c, std::ostream* os) {
  *os << "rgba(" << c.red() << "," << c.green() << "," << c.blue() << "," << c.alpha() << ")";
}
QT_END_NAMESPACE

namespace marovek::app::test {

using namespace std::chrono_literals;
using marovek::test::FakeCoreApi;

inline QApplication& qapp() {
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "controllers_ui_tests";
    static char* argv[] = {name, nullptr};
    auto* a = new QApplication(argc, argv);
    QFont f("DejaVu Sans");
    f.setPointSize(10);
    QApplication::setFont(f);
    return a;
  }();
  return *app;
}

class UiTest : public ::testing::Test {
 protected:
  UiTest() { qapp(); }
  ~UiTest() override { flush(); }

  // Deferred deletions of replaced rows and closed sheets.
  static void flush() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
  // Serves the main queue until `done` holds (real time, at most 10 s).
  static bool until(const std::function<bool()>& done) {
    return Queue::runMainUntil(done, std::chrono::seconds(10));
  }
  // Requests of one path so far.
  size_t count(const std::string& path) const { return api.requests(path).size(); }
  // Until the loop's steps that run without a pause (a priming step and the one right after
  // it) have finished and it waits on the clock.
  static bool settled(const PollLoop& loop) {
    return until([&] { return loop.paused(); });
  }
  // One step of a view's poll: `by` of virtual time, then until the step has finished (its
  // reply handled and the next pause begun).
  void turn(std::chrono::milliseconds by, const PollLoop& loop) {
    EXPECT_TRUE(settled(loop)) << "the poll did not start";
    size_t n = loop.completed();
    clock.advance(by);
    EXPECT_TRUE(until([&] { return loop.completed() > n && loop.paused(); })) << "the poll did not run";
  }

  // No request of `path` in `span` of virtual time: the view's poll has stopped.
  void expectSilent(const std::string& path, std::chrono::milliseconds span = 3s) {
    size_t before = count(path);
    clock.advance(span);
    Queue::runMainFor(100ms);
    EXPECT_EQ(count(path), before) << path;
  }

  VirtualClock clock{1'700'000'000'000.0};
  FakeCoreApi api;
};

}  // namespace marovek::app::test

// What the window tests share: one offscreen QApplication, the platform's main queue served
// inside Qt's loop, a model on an in-test core, and pictures of the views.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPixmap>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/EventLoop.h"
#include "platform/Queue.h"
#include "tests/tools/app/FakeCore.h"
#include "tools/app/Model.h"
#include "tools/app/program/ModelObject.h"

namespace marovek::app {

inline QApplication& testApp() {
  static int argc = 1;
  static char name[] = "app_windows_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    if (!getenv("DISPLAY") || !getenv("MAROVEK_TEST_X11")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The app's defaults and files go to a home of the test's own.
    char home[] = "/tmp/app-windows-home-XXXXXX";
    if (mkdtemp(home)) {
      setenv("HOME", home, 1);
      // Gone with the test program.
      static struct Gone {
        std::string dir;
        ~Gone() {
          std::error_code ec;
          std::filesystem::remove_all(dir, ec);
        }
      } gone{home};
    }
    auto* a = new QApplication(argc, argv);
    a->setQuitOnLastWindowClosed(false);
    Queue::main().loop()->serving(1);
    return a;
  }();
  return *app;
}

// Serves Qt's events and the platform's main queue until `done` or 10 s.
inline bool settle(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  testApp();
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (done()) return true;
    Queue::main().loop()->runOnce(5);
  }
  QApplication::processEvents();
  return done();
}

// Serves the loop until the core's reply to the nth request that starts with `request` (say
// "POST /devices/remove", counted from 1) has been handled: the model calls its caller back and
// only then reads the status again, so a GET /status that came after that request shows the
// callback has run. A check that nothing was said after a reply waits for this, not for a time.
inline bool replyHandled(const FakeCore& core, const std::string& request, size_t nth,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return settle(
      [&] {
        const std::vector<std::string> all = core.requests();
        size_t seen = 0;
        for (size_t i = 0; i < all.size(); ++i) {
          if (all[i].rfind(request, 0) != 0 || ++seen < nth) continue;
          for (size_t j = i + 1; j < all.size(); ++j)
            if (all[j].rfind("GET /status", 0) == 0) return true;
          return false;
        }
        return false;
      },
      limit);
}

// A model polled by hand from an in-test core.
struct CoreModel {
  FakeCore core;
  Model model{HttpClient(core.port)};
  std::unique_ptr<ModelObject> observed;
  CoreModel() {
    testApp();
    observed = std::make_unique<ModelObject>(model);
  }
  // Serves /status with `body` and refreshes once.
  void status(int code, const std::string& body) {
    core.route("/status", code, body);
    bool done = false;
    model.refresh([&] { done = true; });
    EXPECT_TRUE(settle([&] { return done; }));
  }
};

// The texts of the visible labels and buttons under `root`, in creation order.
inline std::vector<std::string> visibleTexts(QWidget* root) {
  std::vector<std::string> out;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(root)) continue;
    if (auto* l = qobject_cast<QLabel*>(w); l && !l->text().isEmpty())
      out.push_back(l->text().toStdString());
    else if (auto* b = qobject_cast<QAbstractButton*>(w))
      out.push_back("[" + b->text().toStdString() + "]");
  }
  return out;
}

inline QAbstractButton* button(QWidget* root, const QString& title) {
  for (auto* b : root->findChildren<QAbstractButton*>())
    if (b->text() == title && b->isVisibleTo(root)) return b;
  return nullptr;
}

// Keeps a picture of a view among the test artifacts.
inline void keepPicture(QWidget* w, const std::string& name) {
  std::filesystem::path dir = MAROVEK_BINARY_DIR "/tests/artifacts/app-windows";
  std::filesystem::create_directories(dir);
  w->adjustSize();
  w->grab().save(QString::fromStdString((dir / (name + ".png")).string()));
}

}  // namespace marovek::app

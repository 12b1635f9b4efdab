// The app-wide actions the windows call: opening and closing the windows by identifier, the
// footer's update and report items, quitting, and modal alerts. Each is one replaceable seam,
// so the program fills them and tests answer them.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace marovek::app {

struct Alert {
  Alert() = default;
  Alert(QString message, QString informative, QStringList buttons, QString placeholder = {},
        QString* field = nullptr)
      : message(std::move(message)), informative(std::move(informative)),
        buttons(std::move(buttons)), placeholder(std::move(placeholder)), field(field) {}

  QString message;
  QString informative;
  QStringList buttons;  // the first is the default one
  // A one-line text field under the texts when `field` is set: its placeholder, and where the
  // entered text goes.
  QString placeholder;
  QString* field = nullptr;
};

struct AppActions {
  // "main" or "setup": opens the window, or brings it forward, and activates the app.
  std::function<void(std::string_view id)> openWindow;
  std::function<void(std::string_view id)> closeWindow;
  std::function<void()> checkUpdates;
  std::function<void()> makeReport;
  std::function<std::string()> installedVersion;
  // Quits the app (its quit sequence stops the core).
  std::function<void()> quit;
  // Runs the alert modally: the index of the chosen button, -1 when none was chosen.
  std::function<int(const Alert&)> alert;

  // The app's one set; the defaults are a modal message box and a Qt quit, the rest no-ops.
  static AppActions& shared();
};

// The shared actions, safe to call when unset.
void openWindow(std::string_view id);
void closeWindow(std::string_view id);
int runAlert(const Alert& alert);

}  // namespace marovek::app

// The set-up window: seven pages (welcome, the three permissions, Serato, the phone, done)
// under a progress bar, with Back and Continue below. The page shown is kept in the app's
// defaults, so it survives closing the window and quitting the app. A page is built when it
// comes on screen and then updated in place, so a press or a drag that spans a refresh of the
// model or the permissions lands on the widget it began on.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Preferences.h"
#include "tools/app/Permissions.h"
#include "tools/app/Status.h"

class QVBoxLayout;
class QHBoxLayout;
class QPushButton;

namespace marovek::app {

class ModelObject;

class SetupView : public QWidget {
  Q_OBJECT

 public:
  static constexpr int WIDTH = 620;
  static constexpr int HEIGHT = 520;

  // A hint on the Serato page: its text, an optional button and what the button does.
  struct Trouble {
    std::string text;
    std::optional<std::string> button;
    std::function<void()> action;
  };

  SetupView(ModelObject& model, Permissions::Checks checks = Permissions::systemChecks(),
            QWidget* parent = nullptr);
  ~SetupView() override;

  int64_t stepRaw() const;
  void setStepRaw(int64_t raw);
  bool stepDone() const;
  Permissions& perms() { return *perms_; }

  // The Serato page's hint for a status; keeps `unpairedSince` (platform Clock, ms).
  static std::optional<Trouble> seratoTrouble(const std::optional<Status>& status);
  static std::optional<double>& unpairedSince();
  // Starts this program again once this process has ended, then quits the app.
  static void relaunch();

 private:
  void apply();
  // Builds the page of a step and sets `update_` to what brings it up to date.
  QWidget* page(int64_t step);
  QWidget* welcomePage();
  QWidget* permissionPage(int step);
  QWidget* seratoPage();
  QWidget* phonePage();
  QWidget* donePage();

  ModelObject& model_;
  std::unique_ptr<Permissions> perms_;
  Preferences defaults_{"com.marovek.helper", Preferences::Damaged::keptAsideAndReplaced};
  QWidget* progress_;
  QVBoxLayout* pageArea_;
  QWidget* page_ = nullptr;
  std::optional<int64_t> pageStep_;  // the step `page_` was built for
  std::function<void()> update_;
  std::function<void()> troubleAction_;  // the shown trouble's button
  QPushButton* back_;
  QPushButton* primary_;
};

}  // namespace marovek::app

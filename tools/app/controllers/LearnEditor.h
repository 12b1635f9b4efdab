// The sheet that binds one controller's controls to the core's functions: click Learn next to
// a function, touch a control, and the map is saved at once. While it is open the core learns
// the device and the sheet polls the recorded messages every 150 ms.
#pragma once

#include <QDialog>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/app/ControllerStore.h"
#include "tools/app/PollLoop.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace marovek::app {

// The identity a sheet is keyed by: the device it was opened for.
struct Ident {
  std::string id;
  bool operator==(const Ident&) const = default;
};

// The learn loop both sheets run: a first poll from 0 whose events are skipped (only its last
// number is kept in `seen`), then a poll after `seen` every `pause`, each reply handed over.
void pollLearnEvents(PollLoop& poll, ControllerStore& store, std::chrono::milliseconds pause,
                     int64_t& seen, std::function<void(const std::vector<LearnEvent>&)> handle);

// A sheet the core learns its device for: from the sheet's first showing, the recorded
// messages are polled every `pause` and handed to handle(), until it is hidden or closed.
class LearnSheet : public QDialog {
 public:
  LearnSheet(ControllerStore& store, std::string device, std::function<void()> done,
             std::chrono::milliseconds pause, QWidget* parent);

  ControllerStore& store;
  const std::string device;
  std::function<void()> done;
  int64_t seen = 0;
  PollLoop poll;

  void startPolling();
  // Handles one reply's events in order.
  virtual void handle(const std::vector<LearnEvent>& events) = 0;

 protected:
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  // Ends the learning and the polling; nothing when they have not started.
  void stop();

 private:
  std::chrono::milliseconds pause_;
  bool started_ = false;
};

class LearnEditor : public LearnSheet {
 public:
  static constexpr std::chrono::milliseconds PAUSE{150};

  LearnEditor(ControllerStore& store, std::string device, std::function<void()> done,
              QWidget* parent = nullptr);
  ~LearnEditor() override;

  std::optional<std::string> waiting;
  std::string last;
  std::string filter;
  // Why a save did not hold, until a later one is kept.
  std::optional<std::string> failure;

  // The device's map, or an empty one.
  ControllerMap map() const;
  void unbind(const ControllerFn& fn);
  // The Learn button of a function: starts, moves or cancels the wait.
  void toggle(const ControllerFn& fn);
  void handle(const std::vector<LearnEvent>& events) override;

  // What a row shows, for the list and for tests.
  bool passes(const ControllerFn& fn) const;
  std::vector<std::string> bindings(const ControllerFn& fn) const;
  bool risky(const ControllerFn& fn) const;
  QString instruction() const;
  // Groups in first-seen order with their passing functions.
  std::vector<std::pair<std::string, std::vector<const ControllerFn*>>> sections() const;

  QLineEdit* search = nullptr;
  QPushButton* doneButton = nullptr;
  QLabel* instructionLabel = nullptr;
  QLabel* lastLabel = nullptr;
  QLabel* failureLabel = nullptr;
  QWidget* list = nullptr;

 private:
  // Saves the device's map (none: deletes it); the core's answer shows in `failure`.
  void saveMap(const std::optional<ControllerMap>& m);
  QWidget* row(const ControllerFn& fn);
  void redraw();

  int observer_ = 0;
  uint64_t saves_ = 0;
  QVBoxLayout* rows_ = nullptr;
  std::string shown_;
};

}  // namespace marovek::app

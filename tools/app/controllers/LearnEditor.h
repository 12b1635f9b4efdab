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

class LearnEditor : public QDialog {
 public:
  static constexpr std::chrono::milliseconds PAUSE{150};

  LearnEditor(ControllerStore& store, std::string device, std::function<void()> done,
              QWidget* parent = nullptr);
  ~LearnEditor() override;

  ControllerStore& store;
  const std::string device;
  std::function<void()> done;
  std::optional<std::string> waiting;
  int64_t seen = 0;
  std::string last;
  std::string filter;
  PollLoop poll;

  // The device's map, or an empty one.
  ControllerMap map() const;
  void startPolling();
  void unbind(const ControllerFn& fn);
  // The Learn button of a function: starts, moves or cancels the wait.
  void toggle(const ControllerFn& fn);
  // Handles one reply's events in order.
  void handle(const std::vector<LearnEvent>& events);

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
  QWidget* list = nullptr;

 protected:
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  QWidget* row(const ControllerFn& fn);
  void redraw();
  void stop();

  int observer_ = 0;
  bool started_ = false;
  QVBoxLayout* rows_ = nullptr;
  std::string shown_;
};

}  // namespace marovek::app

// The sheet that binds a MIDI controller in one pass: its pads, its keyboard's channel and its
// knobs, captured from what the core records while the sheet is open (polled every 120 ms),
// saved as one map.
#pragma once

#include <QDialog>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/app/ControllerStore.h"
#include "tools/app/controllers/LearnEditor.h"

class QLabel;
class QPushButton;

namespace marovek::app {

class SetupWizard : public LearnSheet {
 public:
  static constexpr std::chrono::milliseconds PAUSE{120};
  // The knobs' functions, in the order they are bound.
  static const std::vector<std::string>& KNOB_FUNCTIONS();

  SetupWizard(ControllerStore& store, std::string device, std::function<void()> done,
              QWidget* parent = nullptr);
  ~SetupWizard() override;

  int step = 0;
  std::vector<std::string> pads;
  std::optional<int> keysCh;
  std::vector<std::string> knobs;
  // Save waits for the core's answer; a refusal shows in `failure` and the sheet stays.
  bool saving = false;
  std::optional<std::string> failure;

  void handle(const std::vector<LearnEvent>& events) override;
  // The right-hand button: Next or Skip on the capture steps, Save on Ready.
  void next();
  void save();
  void cancel();

  std::string summary() const;
  // The channels Serato listens to among the captured ones, ascending.
  std::vector<int64_t> riskyChannels() const;
  std::string warning() const;

  QPushButton* cancelButton = nullptr;
  QPushButton* nextButton = nullptr;
  QLabel* heading = nullptr;
  QLabel* instructionLabel = nullptr;
  QLabel* countLabel = nullptr;
  QLabel* warningLabel = nullptr;
  QLabel* failureLabel = nullptr;

 private:
  void finish();
  void redraw();

  QWidget* progress_ = nullptr;
  QWidget* warningRow_ = nullptr;
};

}  // namespace marovek::app

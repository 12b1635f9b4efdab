// The Controllers page's section for every MIDI controller that is neither a pad controller
// with built-in support nor one Serato drives itself: a card per controller with its binding
// count, the set-up wizard and learn editor sheets, binding files, Remove and the pads' deck.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "tools/app/ControllerStore.h"

class QDialog;
class QLabel;
class QVBoxLayout;

namespace marovek::app {

class OtherControllers : public QWidget {
 public:
  // The open and save panels; tests replace them. `save` false: open one file. Nothing when
  // the user cancels.
  using Panel = std::function<std::optional<std::string>(QWidget* parent, bool save,
                                                         const std::string& suggested)>;
  static Panel& panel();

  explicit OtherControllers(ControllerStore& store, QWidget* parent = nullptr);
  ~OtherControllers() override;

  ControllerStore& store;
  std::optional<std::string> editing;
  std::optional<std::string> wizard;
  std::string message;

  // The result line of the last import or export, or of a change the core did not keep.
  void showMessage(std::string line);
  void importFile(const std::optional<std::string>& into);
  void exportFile(const std::string& device);
  // Opens or closes the sheets to match `editing` and `wizard`.
  void setEditing(std::optional<std::string> device);
  void setWizard(std::optional<std::string> device);

  QPointer<QDialog> editorSheet;
  QPointer<QDialog> wizardSheet;
  QLabel* explanation = nullptr;
  QLabel* messageLabel = nullptr;
  QWidget* cards = nullptr;

 private:
  // What a card's change hears: a failure shows as `what` and the core's reason.
  Saved answer(std::string what);
  void redraw(bool force = false);
  QWidget* card(const std::string& name);

  int observer_ = 0;
  std::string shown_;
  QVBoxLayout* cardsLayout_ = nullptr;
};

}  // namespace marovek::app

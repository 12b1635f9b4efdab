// The main window's Controllers page: the pad controllers connected now with their roles and
// drawings (from the model's status), then the other MIDI controllers and the waveform EQ
// section. It owns the page's controller store and reloads it every 2 s while shown.
#pragma once

#include <QScrollArea>
#include <map>
#include <optional>
#include <string>

#include "tools/app/ControllerStore.h"
#include "tools/app/PollLoop.h"
#include "tools/app/Status.h"

class QVBoxLayout;

namespace marovek::app {

class EqSection;
class ModelObject;
class OtherControllers;

class ControllersView : public QScrollArea {
 public:
  static constexpr std::chrono::milliseconds PAUSE{2000};

  explicit ControllersView(ModelObject& model, HttpClient client = HttpClient(),
                           QWidget* parent = nullptr);
  ~ControllersView() override;

  ModelObject& model;
  ControllerStore store;
  PollLoop poll;

  // The colours a pad drawing gets for a role.
  static std::optional<std::vector<std::vector<int64_t>>> colorsFor(
      const std::optional<Status::PadColors>& colors, const std::string& role);

  QWidget* pads = nullptr;
  OtherControllers* others = nullptr;
  EqSection* eq = nullptr;

 protected:
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void redrawPads();
  QWidget* card(const std::string& name, const std::string& role,
                const std::optional<Status::PadColors>& colors);

  // Why a pad controller's last role change was not kept, by name, until it is picked again.
  std::map<std::string, std::string> roleFailures_;
  QVBoxLayout* padsLayout_ = nullptr;
  std::optional<std::string> shown_;
};

}  // namespace marovek::app

// The waveform EQ section of the Controllers page: the MIDI sources the core's EQ watcher
// sees with the state of each, a wizard that teaches a source's knobs one by one, and live
// EQ bars per deck. It polls GET /eq every 300 ms while it is on screen.
#pragma once

#include <QWidget>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tools/app/EqStore.h"
#include "tools/app/PollLoop.h"

class QButtonGroup;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace marovek::app {

class EqSection : public QWidget {
 public:
  static constexpr std::chrono::milliseconds PAUSE{300};
  static constexpr std::array<const char*, 3> bands{"LOW", "MID", "HIGH"};

  explicit EqSection(HttpClient client = HttpClient(), QWidget* parent = nullptr);
  ~EqSection() override;

  EqStore store;
  std::optional<std::string> wizard;
  int decks = 2;
  int step = 0;
  // Raw clock milliseconds of the latest knob request.
  double askedAt = -std::numeric_limits<double>::infinity();
  PollLoop poll;

  // Why the last forget or knob request was refused, or a knob learned was not kept; none until
  // one is.
  std::optional<std::string> failure;

  // A row's Learn button.
  void startWizard(const std::string& source);
  void next();
  void tick();
  void skip();
  void cancel();
  QString prompt() const;
  // The state text of a source's profile.
  static QString state(const std::optional<std::string>& profile);

  QWidget* rows = nullptr;
  QWidget* box = nullptr;
  QLabel* promptLabel = nullptr;
  QButtonGroup* picker = nullptr;
  QWidget* meters = nullptr;
  QLabel* failureLabel = nullptr;

 protected:
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void showFailure(std::optional<std::string> line);
  void redraw();
  void redrawRows();
  void redrawMeters();
  void leave();

  std::optional<std::vector<EqStore::Source>> shownSources_;
  bool shownOpen_ = false;
  std::vector<size_t> shownDecks_;
  std::vector<QProgressBar*> bars_;

  int observer_ = 0;
  QVBoxLayout* rowsLayout_ = nullptr;
  QVBoxLayout* metersLayout_ = nullptr;
};

}  // namespace marovek::app

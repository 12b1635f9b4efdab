// The status panel: in a popup under the menu-bar icon, and in the main window's Status
// section. It is built once and then only updated in place on every published change of the
// model, so an open panel follows the polls cheaply.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <string>
#include <vector>

#include "tools/app/Status.h"
#include "tools/app/windows/Style.h"

namespace marovek::app {

class ModelObject;

// One status line: dot, title, and the value at the trailing edge.
class Row : public QWidget {
  Q_OBJECT

 public:
  Row(Level level, const QString& title, const QString& value, QWidget* parent = nullptr);
  void set(Level level, const QString& title, const QString& value);
  Level level() const { return dot_->level(); }
  QString title() const { return title_->text(); }
  QString value() const { return value_->text(); }

 private:
  Dot* dot_;
  QLabel* title_;
  QLabel* value_;
};

class Panel : public QWidget {
  Q_OBJECT

 public:
  static constexpr int WIDTH = 340;

  Panel(ModelObject& model, bool inWindow, QWidget* parent = nullptr);
  ~Panel() override;

  bool inWindow() const { return inWindow_; }
  // Shows the model's present state; called on every published change.
  void apply();
  // Shows the given state, as the model's published properties would give it.
  void apply(const std::optional<Status>& status, bool reachable, Level level,
             const std::optional<std::string>& busy);

  // The caption under a deck's title: artist, tempo and "waveform…", as far as present.
  static std::string deckCaption(const Status::Deck& deck);
  // A Wi-Fi device's state line and its dot.
  static std::string deviceState(const Status::Device& device);
  static Level deviceLevel(const Status::Device& device);

 protected:
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;

 private:
  struct DeviceLine;
  struct DeckLine;
  void applyRows(const Status& s);
  void applyDevices(const std::vector<Status::Device>& devices);
  void applyDecks(const std::vector<Status::Deck>& decks);
  void pressDevice(size_t line);

  ModelObject& model_;
  bool inWindow_;
  Dot* headerDot_;
  QWidget* notResponding_;
  QWidget* rows_;
  Row* serato_;
  Row* otherRemote_;
  QLabel* otherRemoteHint_;
  Row* stuck_;
  QLabel* stuckHint_;
  Row* iphone_;
  Row* mapping_;
  Row* pads_;
  QFrame* devicesBox_;
  std::vector<DeviceLine*> deviceLines_;
  std::vector<Status::Device> devices_;
  QFrame* decksBox_;
  std::vector<DeckLine*> deckLines_;
  QPushButton* enableMidi_;
  QLabel* busy_;
};

}  // namespace marovek::app

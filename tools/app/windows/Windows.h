// The app's windows by identifier ("main", "setup") and its menu-bar icon with the panel.
// Each window is single: opening one that is open brings it forward; a closed window's
// content is dropped and made anew on the next opening.
#pragma once

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>
#include <functional>
#include <memory>
#include <string_view>

#include "tools/app/Status.h"
#include "tools/app/windows/Panel.h"

namespace marovek::app {

class ModelObject;


class Windows : public QObject {
  Q_OBJECT

 public:
  // Makes the window of an identifier; the main window is built in, others are set by the app.
  using Maker = std::function<QWidget*(ModelObject& model)>;

  // Installs itself as the app's open and close actions.
  explicit Windows(ModelObject& model, QObject* parent = nullptr);
  ~Windows() override;

  void setMaker(std::string_view id, Maker maker);
  void open(std::string_view id);
  void close(std::string_view id);
  // The open window of an identifier, or null.
  QWidget* window(std::string_view id) const;

 private:
  struct Slot;
  Slot* slot(std::string_view id) const;

  ModelObject& model_;
  std::unique_ptr<Slot> main_, setup_;
};

// The menu-bar icon: the level's symbol, and a click (either button) shows the panel by it.
class MenuIcon : public QObject {
  Q_OBJECT

 public:
  explicit MenuIcon(ModelObject& model, QObject* parent = nullptr);
  ~MenuIcon() override;

  // Shows the icon; opens the main window when the "-window" argument was given, or when no
  // tray host is there to show the icon at all.
  void start(bool windowArgument);
  static QIcon icon(Level level);
  // Shows the panel under the icon, or hides it when it is shown.
  void togglePanel();
  Panel* panel() const { return panel_; }
  QSystemTrayIcon& tray() { return tray_; }

 private:
  void update();

  ModelObject& model_;
  QSystemTrayIcon tray_;
  QPointer<Panel> panel_;
  Level shown_ = Level::bad;
  bool drawn_ = false;
};

}  // namespace marovek::app

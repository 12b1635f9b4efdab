/*
 * Opens and closes windows by identifier and runs the tray icon with its popup panel. Windows
 * builds a window through its slot's maker when it is first asked for, and puts open() and close()
 * into the shared AppActions, through which MenuIcon and other code reach them. MenuIcon follows
 * the model's change signal. Both classes keep a reference to the model, which must outlive them.
 */
#include "tools/app/windows/Windows.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <string>

#include "tools/app/program/ModelObject.h"
#include "tools/app/windows/App.h"
#include "tools/app/windows/MainWindow.h"
#include "tools/app/windows/Panel.h"
#include "tools/app/windows/SetupView.h"
#include "tools/app/windows/Style.h"

namespace marovek::app {

// The QPointer turns null when the window is deleted, which is how open() knows to build a new
// one.
struct Windows::Slot {
  Maker maker;
  QPointer<QWidget> window;
};

Windows::Windows(ModelObject& model, QObject* parent)
    : QObject(parent), model_(model), main_(new Slot), setup_(new Slot) {
  main_->maker = [](ModelObject& m) -> QWidget* { return new MainWindow(m); };
  setup_->maker = [](ModelObject& m) -> QWidget* { return new SetupView(m); };
  // Captures nothing, so it can stay installed after this object is gone; the two actions below
  // hold `this`, so the destructor clears them.
  Permissions::paneShown() = [](const std::string&, const std::string& text) {
    runAlert({"MAROVEK Helper", qs(text), {"OK"}});
  };
  AppActions::shared().openWindow = [this](std::string_view id) { open(id); };
  AppActions::shared().closeWindow = [this](std::string_view id) { close(id); };
}

Windows::~Windows() {
  AppActions::shared().openWindow = nullptr;
  AppActions::shared().closeWindow = nullptr;
  // The built-in makers give their windows no parent, so nothing else would delete one still open.
  // For a closed window the pointer is null and the delete does nothing.
  for (Slot* s : {main_.get(), setup_.get()}) delete s->window.data();
}

Windows::Slot* Windows::slot(std::string_view id) const {
  if (id == "main") return main_.get();
  if (id == "setup") return setup_.get();
  return nullptr;
}

// An unknown identifier is ignored, and a window already open stays as it is until it is closed.
void Windows::setMaker(std::string_view id, Maker maker) {
  if (Slot* s = slot(id)) s->maker = std::move(maker);
}

void Windows::open(std::string_view id) {
  Slot* s = slot(id);
  if (!s || !s->maker) return;
  if (!s->window) {
    s->window = s->maker(model_);
    if (!s->window) return;
    // Without this, closing would only hide the window and the next open() would show its old
    // content.
    s->window->setAttribute(Qt::WA_DeleteOnClose);
  }
  s->window->show();
  s->window->raise();
  s->window->activateWindow();
}

void Windows::close(std::string_view id) {
  Slot* s = slot(id);
  if (s && s->window) s->window->close();
}

QWidget* Windows::window(std::string_view id) const {
  Slot* s = slot(id);
  return s ? s->window.data() : nullptr;
}

MenuIcon::MenuIcon(ModelObject& model, QObject* parent) : QObject(parent), model_(model) {
  tray_.setToolTip("MAROVEK Helper");
  connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::Context) togglePanel();
  });
  connect(&model_, &ModelObject::changed, this, [this] { update(); });
  update();
}

MenuIcon::~MenuIcon() { delete panel_.data(); }

QIcon MenuIcon::icon(Level level) {
  Symbol symbol = level == Level::ok     ? Symbol::waveformFill
                  : level == Level::wait ? Symbol::waveform
                                         : Symbol::warning;
  return symbolIcon(symbol, levelColor(level));
}

void MenuIcon::update() {
  Level level = model_.model().level();
  // `shown_` starts as bad, so without `drawn_` a first level of bad would count as drawn and
  // leave the tray without an icon.
  if (drawn_ && level == shown_) return;
  shown_ = level;
  drawn_ = true;
  tray_.setIcon(icon(level));
}

void MenuIcon::start(bool windowArgument) {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    openWindow("main");
    return;
  }
  tray_.show();
  if (windowArgument) openWindow("main");
}

void MenuIcon::togglePanel() {
  if (panel_ && panel_->isVisible()) {
    panel_->hide();
    return;
  }
  if (!panel_) {
    panel_ = new Panel(model_, false);
    panel_->setWindowFlags(Qt::Popup);
  }
  panel_->adjustSize();
  QRect at = tray_.geometry();
  // Some platforms report no icon geometry; the panel then goes to the top right of the primary
  // screen.
  QScreen* screen = at.isValid() ? QGuiApplication::screenAt(at.center()) : nullptr;
  if (!screen) screen = QGuiApplication::primaryScreen();
  QRect room = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  QSize size = panel_->sizeHint();
  QPoint pos = at.isValid() ? QPoint(at.center().x() - size.width() / 2, at.bottom() + 4)
                            : QPoint(room.right() - size.width(), room.top());
  // Flips the panel above an icon at the bottom edge: with the room ending at 1039, an icon from
  // 1045 to 1070 and a height of 400, y goes from 1074 to 641.
  if (pos.y() + size.height() > room.bottom()) pos.setY(at.top() - size.height() - 4);
  // The inner max keeps the bounds in order when the panel is wider than the room, as std::clamp
  // requires.
  pos.setX(std::clamp(pos.x(), room.left(), std::max(room.left(), room.right() - size.width())));
  pos.setY(std::max(pos.y(), room.top()));
  panel_->move(pos);
  panel_->show();
}

}  // namespace marovek::app

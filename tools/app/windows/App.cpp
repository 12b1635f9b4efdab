/*
 * Holds the app-wide actions in one shared set and supplies a modal message box as the default
 * alert. Callers go through small wrappers that look the action up at call time, so a replacement
 * takes effect at once and an empty action does nothing.
 */
#include "tools/app/windows/App.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

namespace marovek::app {

namespace {

int messageBox(const Alert& a) {
  QMessageBox box;
  box.setTextFormat(Qt::PlainText);
  box.setText(a.message);
  box.setInformativeText(a.informative);
  std::vector<QAbstractButton*> buttons;
  for (const QString& title : a.buttons)
    buttons.push_back(box.addButton(title, buttons.empty() ? QMessageBox::AcceptRole
                                                           : QMessageBox::RejectRole));
  if (!buttons.empty()) box.setDefaultButton(static_cast<QPushButton*>(buttons.front()));
  QLineEdit* edit = nullptr;
  if (a.field) {
    edit = new QLineEdit(&box);
    edit->setPlaceholderText(a.placeholder);
    edit->setFixedSize(300, 24);
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
      grid->addWidget(edit, grid->rowCount(), 0, 1, grid->columnCount());
    edit->setFocus();
  }
  box.exec();
  // The text is copied out whichever button ended the box, so the caller must check the returned
  // index before using it.
  if (edit) *a.field = edit->text();
  // The index follows the order of the titles: with "Send" and "Save to Desktop", the second gives
  // 1.
  for (size_t i = 0; i < buttons.size(); ++i)
    if (box.clickedButton() == buttons[i]) return static_cast<int>(i);
  return -1;
}

}  // namespace

AppActions& AppActions::shared() {
  static AppActions actions{
      .openWindow = {},
      .closeWindow = {},
      .checkUpdates = {},
      .makeReport = {},
      .installedVersion = {},
      .quit = [] { QCoreApplication::quit(); },
      .alert = messageBox,
  };
  return actions;
}

void openWindow(std::string_view id) {
  if (AppActions::shared().openWindow) AppActions::shared().openWindow(id);
}

void closeWindow(std::string_view id) {
  if (AppActions::shared().closeWindow) AppActions::shared().closeWindow(id);
}

int runAlert(const Alert& alert) {
  return AppActions::shared().alert ? AppActions::shared().alert(alert) : -1;
}

}  // namespace marovek::app

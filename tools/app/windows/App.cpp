#include "tools/app/windows/App.h"

#include <QCoreApplication>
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
  box.exec();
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

#include "tools/app/windows/AppUpdates.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QStandardPaths>
#include <QUrl>

#include "platform/Queue.h"
#include "tools/app/Updates.h"
#include "tools/app/windows/App.h"
#include "tools/app/windows/Style.h"

namespace marovek::app {

void AppUpdates::check() {
  QStringList languages = QLocale::system().uiLanguages();
  std::string first = languages.isEmpty() ? "" : languages.front().toStdString();
  QUrl url(QString::fromStdString(Updates::updateUrl(first, Updates::bundle())));
  if (!url.isValid()) url = QUrl(QString::fromStdString(Updates::site()));
  QDesktopServices::openUrl(url);
}

std::function<void(const std::string&)>& AppUpdates::relaunchHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

bool AppUpdates::offerMoveToApplications(const std::string& running, const std::string& home) {
  if (Updates::insideApplications(running, home) || Updates::developmentBuild(running))
    return false;
  Alert offer{"Move MAROVEK Helper to Applications?",
              "MAROVEK Helper runs from the Applications folder. An older copy there is "
              "replaced, so you keep just one.",
              {"Move to Applications", "Not Now"}};
  if (runAlert(offer) != 0) return false;
  std::string destination = Updates::destination(running, home);
  // The copy is written off the main thread; the outcome comes back to it.
  Queue::global().async([running, destination] {
    std::string failure;
    try {
      Updates::place(running, destination);
    } catch (const Updates::Failure& f) {
      failure = f.text;
    }
    Queue::main().async([destination, failure] {
      if (failure.empty()) {
        std::string program = destination + "/" + Updates::PROGRAM;
        if (relaunchHook()) relaunchHook()(destination);
        else Updates::relaunch(program);
      } else {
        runAlert({"Couldn't move MAROVEK Helper",
                  qs(failure) + "\n\nDrag it to the Applications folder yourself.",
                  {"OK"}});
      }
      if (AppActions::shared().quit) AppActions::shared().quit();
    });
  });
  return true;
}

std::vector<std::string> AppUpdates::watchedFolders() {
  std::vector<std::string> out;
  for (auto kind : {QStandardPaths::DownloadLocation, QStandardPaths::DesktopLocation,
                    QStandardPaths::DocumentsLocation})
    out.push_back(QStandardPaths::writableLocation(kind).toStdString());
  return out;
}

bool AppUpdates::moveToTrash(const std::string& path) {
  // The home trash lies in the user's data folder. When that folder is missing, Qt cannot make
  // the trash and moves the item to "./files" under the working folder instead, yet reports
  // success: the folder is made first, and an item that still lands outside a trash is put
  // back and counts as not trashed.
  QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
  QString from = QString::fromStdString(path), to;
  if (!QFile::moveToTrash(from, &to)) return false;
  if (QDir::isAbsolutePath(to)) return true;
  QDir().rename(to, from);
  return false;
}

void AppUpdates::trashStrayCopies(const std::string& running, const std::string& home,
                                  const std::string& logFile) {
  Updates::trashStrayCopies(running, home, watchedFolders(), moveToTrash, logFile);
}

void AppUpdates::spin(int ms) {
  QDeadlineTimer until(ms);
  while (!until.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace marovek::app

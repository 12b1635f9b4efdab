// The placement and update operations as the app runs them: the update page in the browser,
// the offer to move into $HOME/Applications, the stray copies to the Trash.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace marovek::app {

struct AppUpdates {
  // The update page for the user's first preferred language, in the default browser.
  static void check();
  // True when the user accepted the move: the caller starts nothing more, the move relaunches
  // the app from its new place (or reports the failure) and quits.
  static bool offerMoveToApplications(const std::string& running, const std::string& home);
  // The user's Downloads, Desktop and Documents folders.
  static std::vector<std::string> watchedFolders();
  // Moves a file or folder to the user's trash; false when it is not there.
  static bool moveToTrash(const std::string& path);
  // Safe to run off the main thread.
  static void trashStrayCopies(const std::string& running, const std::string& home,
                               const std::string& logFile);
  // Waits in the Qt loop for `ms`.
  static void spin(int ms);
  // Where the move went, for tests: called instead of relaunching when set.
  static std::function<void(const std::string& destination)>& relaunchHook();
};

}  // namespace marovek::app

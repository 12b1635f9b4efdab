// The problem report as the app offers it: built off the main thread, then sent to the maker
// with the user's note, or saved to the Desktop.
#pragma once

#include <QString>
#include <functional>
#include <string>

namespace marovek::app {

struct AppReport {
  // Builds the report in the background, then offers it.
  static void makeReport();
  // Asks for a note and sends the archive, or saves it.
  static void sendReport(const std::string& archive, const std::string& name,
                         const std::string& system);
  // Moves the archive to the Desktop (replacing one of the same name), shows it, tells the user;
  // when the Desktop cannot take it, says so and leaves the archive where it is.
  static void saveReport(const std::string& archive, const std::string& name, bool failed);
  // A header value: letters, marks and digits of any script pass; everything else is its
  // UTF-8 bytes as %XX.
  static QString percent(const QString& text);
  // The upload's address (a build setting) and how a saved file is shown; tests replace them.
  static std::string& endpoint();
  static std::function<void(const std::string& path)>& reveal();
  static std::string desktop();
};

}  // namespace marovek::app

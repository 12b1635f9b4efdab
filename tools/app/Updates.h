// Keeping one copy of the app installed and running: the installed place under
// $HOME/Applications, moving a copy there, stray older copies in the user's folders, other
// running copies, and the maker's update page. A bundle is a folder holding the programs and
// an Info.plist.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marovek::app {

struct Updates {
  struct Failure {
    std::string text;  // a whole sentence for the user
  };
  struct RunResult {
    int status = -1;
    std::string out;
  };
  struct Stray {
    std::string path;
    int64_t build = 0;
  };

  static constexpr const char* IDENTIFIER = "com.marovek.helper";
  static constexpr const char* PROGRAM = "MAROVEK Helper";
  static const char* arch();
  // The maker's product page (a build setting).
  static std::string site();
  // $HOME/Applications/MAROVEK Helper.
  static std::string installed(const std::string& home);
  // The running copy: the folder of the resolved /proc/self/exe.
  static std::string bundle();
  static bool insideApplications(const std::string& bundle, const std::string& home);
  // A build tree's programs folder: its parent holds CMakeCache.txt.
  static bool developmentBuild(const std::string& bundle);

  // "<short version> (<build>)"; a missing value gives an empty part.
  static std::string installedVersion(const std::string& bundle);
  // CFBundleVersion as a decimal number; 0 when missing or not a number.
  static int64_t buildNumber(const std::string& bundle);
  // A text value of an Info.plist's top dictionary; empty when missing or not text.
  static std::string infoValue(std::string_view plist, const std::string& key);
  // A build text as a number: 0 unless it is all decimal digits and fits.
  static int64_t buildOf(const std::string& text);
  // A folder with an executable "MAROVEK Helper" and this app's identifier in its Info.plist.
  static bool isCopy(const std::string& folder);
  // The update page for the first preferred language and the bundle's build text.
  static std::string updateUrl(const std::string& firstLanguage, const std::string& bundle);

  // Runs a tool to its end: its status and everything it wrote to stdout and stderr.
  static RunResult run(const std::string& tool, const std::vector<std::string>& args);
  // One rename as `place` makes it (flags of renameat2): 0, or the errno of the failure.
  using Rename = std::function<int(const std::string& from, const std::string& to, unsigned flags)>;
  static int systemRename(const std::string& from, const std::string& to, unsigned flags);
  // Installs a copy of `source` at `destination` (replacing what is there) and returns the
  // destination; throws Failure. Where the file system cannot swap two names in one step, the
  // old copy steps aside, the new one moves in and only then is the old one removed; if the new
  // one cannot move in, the old one goes back.
  static std::string place(const std::string& source, const std::string& destination,
                           const Rename& rename = systemRename);
  // Where a move goes: the running copy itself when installed, else the installed place.
  static std::string destination(const std::string& running, const std::string& home);
  // Starts a shell that waits for this process to end and then runs `program`.
  static void relaunch(const std::string& program);

  // Copies under `folders` (links not followed) that are not the running copy, not a
  // development build, and not newer than `ownBuild`.
  static std::vector<Stray> strayCopies(const std::string& running,
                                        const std::vector<std::string>& folders,
                                        int64_t ownBuild);
  // Trashes each stray copy when the running copy is installed; each one trashed gets a line
  // in the helper log.
  static void trashStrayCopies(const std::string& running, const std::string& home,
                               const std::vector<std::string>& folders,
                               const std::function<bool(const std::string&)>& trash,
                               const std::string& logFile);

  // Every other running copy of the app (own user) is asked to quit, given 3 s while `spin`
  // keeps the caller's loop turning, then killed; then the core and library watcher of each
  // copy's bundle are ended (own user, by resolved program, through pidfds).
  static void quitOtherCopies(const std::function<void(int ms)>& spin,
                              const std::string& proc = "/proc");
  // The processes of this user whose resolved program is `exe`, other than this process.
  static std::vector<pid_t> runningPrograms(const std::string& exe, const std::string& proc);
};

}  // namespace marovek::app

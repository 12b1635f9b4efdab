#include "tools/app/windows/AppUpdates.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/tools/app/windows/WindowTest.h"
#include "tools/app/Updates.h"
#include "tools/app/windows/App.h"

namespace marovek::app {
namespace {

namespace fs = std::filesystem;

void makeCopy(const std::string& dir, const std::string& build) {
  fs::create_directories(dir);
  std::ofstream(dir + "/Info.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
         "<string>com.marovek.helper</string><key>CFBundleVersion</key><string>"
      << build << "</string></dict></plist>";
  std::ofstream(dir + "/MAROVEK Helper") << "#!/bin/sh\n";
  ::chmod((dir + "/MAROVEK Helper").c_str(), 0755);
}

// A copy in Downloads offers the move; "Not Now" keeps it where it is; accepting replaces the
// older installed copy, then relaunches from there and quits. Installed copies and build
// trees are never offered the move.
TEST(AppUpdates, OfferToMove) {
  testApp();
  char t[] = "/tmp/app-updates-home-XXXXXX";
  std::string home = ::mkdtemp(t);
  std::string copy = home + "/Downloads/MAROVEK Helper", installed = Updates::installed(home);
  makeCopy(copy, "9");
  makeCopy(installed, "4");
  AppActions saved = AppActions::shared();
  std::vector<Alert> asked;
  int answer = 1;
  std::vector<std::string> calls;
  AppActions::shared().alert = [&](const Alert& a) {
    asked.push_back(a);
    return answer;
  };
  AppActions::shared().quit = [&] { calls.push_back("quit"); };
  AppUpdates::relaunchHook() = [&](const std::string& at) { calls.push_back("relaunch " + at); };

  EXPECT_FALSE(AppUpdates::offerMoveToApplications(installed, home));
  fs::create_directories(home + "/tree/bin");
  std::ofstream(home + "/tree/CMakeCache.txt") << "\n";
  EXPECT_FALSE(AppUpdates::offerMoveToApplications(home + "/tree/bin", home));
  EXPECT_TRUE(asked.empty());

  EXPECT_FALSE(AppUpdates::offerMoveToApplications(copy, home));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].message, "Move MAROVEK Helper to Applications?");
  EXPECT_EQ(asked[0].informative,
            "MAROVEK Helper runs from the Applications folder. An older copy there is replaced, "
            "so you keep just one.");
  EXPECT_EQ(asked[0].buttons, QStringList({"Move to Applications", "Not Now"}));
  EXPECT_EQ(Updates::buildNumber(installed), 4);

  answer = 0;
  EXPECT_TRUE(AppUpdates::offerMoveToApplications(copy, home));
  ASSERT_TRUE(settle([&] { return calls.size() == 2; }));
  EXPECT_EQ(calls, (std::vector<std::string>{"relaunch " + installed, "quit"}));
  EXPECT_EQ(Updates::buildNumber(installed), 9);
  EXPECT_TRUE(fs::exists(copy));  // the old copy goes once the new one runs (stray copies)

  // A move that cannot be written tells the user and quits.
  calls.clear();
  fs::remove_all(home + "/Applications");
  std::ofstream(home + "/Applications") << "not a folder";
  EXPECT_TRUE(AppUpdates::offerMoveToApplications(copy, home));
  ASSERT_TRUE(settle([&] { return calls.size() == 1; }));
  EXPECT_EQ(calls, std::vector<std::string>{"quit"});
  EXPECT_EQ(asked.back().message, "Couldn't move MAROVEK Helper");
  EXPECT_EQ(asked.back().informative.toStdString(),
            "Couldn't write to " + home +
                "/Applications.\n\nDrag it to the Applications folder yourself.");
  AppUpdates::relaunchHook() = nullptr;
  AppActions::shared() = saved;
  fs::remove_all(home);
}

// A stray copy goes to the trash in the user's data folder, made when missing, and never to
// "files" under the working folder.
TEST(AppUpdates, MoveToTrashMakesTheHomeTrash) {
  testApp();
  char t[] = "/tmp/app-trash-home-XXXXXX";
  std::string root = ::mkdtemp(t);
  const char* was = getenv("XDG_DATA_HOME");
  std::string saved = was ? was : "";
  ::setenv("XDG_DATA_HOME", (root + "/new/share").c_str(), 1);
  for (int i = 1; i <= 2; ++i) {  // the trash made, then already there
    std::string copy = root + "/Downloads/MAROVEK Helper";
    makeCopy(copy, "3");
    EXPECT_TRUE(AppUpdates::moveToTrash(copy));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(fs::exists("files/MAROVEK Helper"));
    size_t trashed = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root + "/new/share/Trash/files", ec))
      trashed += fs::exists(e.path() / "Info.plist");
    EXPECT_EQ(trashed, size_t(i));
  }
  EXPECT_FALSE(AppUpdates::moveToTrash(root + "/no such copy"));
  if (was) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
  fs::remove_all(root);
}

}  // namespace
}  // namespace marovek::app

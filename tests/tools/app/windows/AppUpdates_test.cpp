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

}  // namespace
}  // namespace marovek::app

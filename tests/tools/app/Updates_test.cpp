#include "tools/app/Updates.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace marovek::app {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string plist(const std::string& pairs) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)" + pairs +
         "</dict></plist>";
}

// A copy of the app: its program and an Info.plist with the identifier and a build.
void makeCopy(const std::string& dir, const std::string& build, const std::string& id = Updates::IDENTIFIER) {
  std::string pairs = "<key>CFBundleIdentifier</key><string>" + id + "</string>";
  if (!build.empty()) pairs += "<key>CFBundleVersion</key><string>" + build + "</string>";
  writeFile(dir + "/Info.plist", plist(pairs));
  writeFile(dir + "/MAROVEK Helper", "#!/bin/sh\n");
  ::chmod((dir + "/MAROVEK Helper").c_str(), 0755);
}

struct TempHome {
  std::string path;
  TempHome() {
    char t[] = "/tmp/updates-home-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TempHome() { fs::remove_all(path); }
};

TEST(Updates, VersionsAndUpdatePage) {
  TempHome h;
  std::string both = h.path + "/both", none = h.path + "/none", junk = h.path + "/junk";
  writeFile(both + "/Info.plist",
        plist("<key>CFBundleShortVersionString</key><string>1.4</string>"
              "<key>CFBundleVersion</key><string>212</string>"));
  fs::create_directories(none);
  writeFile(junk + "/Info.plist", plist("<key>CFBundleVersion</key><integer>7</integer>"));
  EXPECT_EQ(Updates::installedVersion(both), "1.4 (212)");
  EXPECT_EQ(Updates::installedVersion(none), " ()");
  EXPECT_EQ(Updates::installedVersion(junk), " ()");
  EXPECT_EQ(Updates::buildNumber(both), 212);
  EXPECT_EQ(Updates::buildNumber(none), 0);
  EXPECT_EQ(Updates::buildNumber(junk), 0);

  std::string arch = Updates::arch();
  EXPECT_EQ(Updates::updateUrl("ru-RU", both), Updates::site() + "/ru/update?build=212&arch=" + arch);
  EXPECT_EQ(Updates::updateUrl("ru", both), Updates::site() + "/ru/update?build=212&arch=" + arch);
  EXPECT_EQ(Updates::updateUrl("en-US", both), Updates::site() + "/update?build=212&arch=" + arch);
  EXPECT_EQ(Updates::updateUrl("", none), Updates::site() + "/update?build=0&arch=" + arch);
  EXPECT_TRUE(Updates::site().ends_with("/marovek"));
}

TEST(Updates, PlacesAndRecognises) {
  TempHome h;
  std::string apps = h.path + "/Applications", installed = Updates::installed(h.path);
  EXPECT_EQ(installed, h.path + "/Applications/MAROVEK Helper");
  std::string source = h.path + "/Downloads/MAROVEK Helper";
  makeCopy(source, "2");
  writeFile(source + "/resources/x", "new");
  EXPECT_FALSE(Updates::insideApplications(source, h.path));
  EXPECT_EQ(Updates::destination(source, h.path), installed);
  EXPECT_EQ(Updates::destination(installed, h.path), installed);
  EXPECT_TRUE(Updates::insideApplications(installed, h.path));
  EXPECT_FALSE(Updates::insideApplications(h.path + "/ApplicationsX/a", h.path));

  // A first install, then an older one replaced whole.
  EXPECT_EQ(Updates::place(source, installed), installed);
  EXPECT_EQ(Updates::buildNumber(installed), 2);
  fs::remove_all(installed);
  makeCopy(installed, "1");
  writeFile(installed + "/old-only", "old");
  EXPECT_EQ(Updates::place(source, installed), installed);
  EXPECT_EQ(Updates::buildNumber(installed), 2);
  EXPECT_EQ(slurp(installed + "/resources/x"), "new");
  EXPECT_FALSE(fs::exists(installed + "/old-only"));
  EXPECT_TRUE(Updates::isCopy(installed));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(apps)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"MAROVEK Helper"});  // no temporary left

  try {
    Updates::place(h.path + "/missing", installed);
    ADD_FAILURE() << "no failure";
  } catch (const Updates::Failure& f) {
    EXPECT_EQ(f.text, "Couldn't write to " + apps + ".");
  }
  EXPECT_EQ(Updates::buildNumber(installed), 2);

  EXPECT_EQ(Updates::run("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}).status, 3);
  EXPECT_EQ(Updates::run("/bin/sh", {"-c", "echo out; echo err >&2"}).out, "out\nerr\n");
  EXPECT_EQ(Updates::run(h.path + "/no-tool", {}).status, -1);
}

// Where the file system cannot swap two names in one step, the old copy steps aside and the
// new one moves in; a real failure, or a new copy that cannot move in, leaves the old copy
// whole in its place. Nothing temporary is left either way.
TEST(Updates, PlacesWithoutSwapping) {
  struct Case {
    const char* name;
    int exchange;   // what the one-step swap answers (0: the system's own answer)
    int moveIn;     // what moving the new copy in answers after the old one stepped aside
    bool replaced;
  } cases[] = {
      {"swap works", 0, 0, true},
      {"no swap here (EINVAL)", EINVAL, 0, true},
      {"no swap here (EOPNOTSUPP)", EOPNOTSUPP, 0, true},
      {"swap refused (EACCES)", EACCES, 0, false},
      {"new copy cannot move in", EINVAL, EXDEV, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome h;
    std::string apps = h.path + "/Applications", installed = Updates::installed(h.path);
    std::string source = h.path + "/Downloads/MAROVEK Helper";
    makeCopy(source, "2");
    makeCopy(installed, "1");
    writeFile(installed + "/old-only", "old");
    std::vector<std::string> renames;
    auto rename = [&](const std::string& from, const std::string& to, unsigned flags) {
      renames.push_back(fs::path(from).filename().string() + " -> " +
                        fs::path(to).filename().string());
      if (flags & RENAME_EXCHANGE) {
        if (c.exchange) return c.exchange;
      } else if (c.moveIn && to == installed && renames.size() == 3) {
        return c.moveIn;
      }
      return Updates::systemRename(from, to, flags);
    };
    bool placed = true;
    try {
      EXPECT_EQ(Updates::place(source, installed, rename), installed);
    } catch (const Updates::Failure& f) {
      placed = false;
      EXPECT_EQ(f.text, "Couldn't replace " + installed + ".");
    }
    EXPECT_EQ(placed, c.replaced);
    EXPECT_EQ(Updates::buildNumber(installed), c.replaced ? 2 : 1);
    EXPECT_EQ(fs::exists(installed + "/old-only"), !c.replaced);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(apps)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"MAROVEK Helper"}) << renames.size();
  }
}

// Which copies in the watched folders are stray: same or older builds at any depth, not the
// running copy, not newer ones, not development builds, never through links.
TEST(Updates, StrayCopies) {
  TempHome h;
  std::string down = h.path + "/Downloads", desk = h.path + "/Desktop", docs = h.path + "/Documents";
  std::string running = Updates::installed(h.path);
  makeCopy(running, "5");
  makeCopy(desk + "/MAROVEK Helper", "5");                 // same build: stray
  makeCopy(down + "/new/MAROVEK Helper", "6");             // newer: stays
  makeCopy(docs + "/a/b/MAROVEK Helper", "3");             // older, deep: stray
  makeCopy(docs + "/unreadable", "");                      // no build: 0, stray
  makeCopy(docs + "/other", "1", "com.example.other");     // not this app
  makeCopy(h.path + "/elsewhere/MAROVEK Helper", "1");     // not watched
  makeCopy(down + "/tree/bin", "1");                       // a build tree's programs
  writeFile(down + "/tree/CMakeCache.txt", "");
  fs::create_directory_symlink(h.path + "/elsewhere", down + "/link");  // not followed
  fs::create_directories(down + "/plain");
  // A pipe for its information holds the walk up for nothing: without it, it is no copy.
  makeCopy(down + "/piped", "1");
  fs::remove(down + "/piped/Info.plist");
  ASSERT_EQ(::mkfifo((down + "/piped/Info.plist").c_str(), 0600), 0);
  std::vector<std::string> folders{down, desk, docs};

  std::vector<std::string> found;
  for (const auto& s : Updates::strayCopies(running, folders, 5))
    found.push_back(s.path.substr(h.path.size()) + "@" + std::to_string(s.build));
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"/Desktop/MAROVEK Helper@5",
                                             "/Documents/a/b/MAROVEK Helper@3",
                                             "/Documents/unreadable@0"}));

  // Only an installed copy trashes, and each trashed copy gets its log line.
  std::vector<std::string> trashed;
  auto trash = [&](const std::string& p) {
    trashed.push_back(p);
    return p.find("unreadable") == std::string::npos;  // that one fails to move
  };
  std::string log = h.path + "/helper.log";
  Updates::trashStrayCopies(desk + "/MAROVEK Helper", h.path, folders, trash, log);
  EXPECT_TRUE(trashed.empty());
  Updates::trashStrayCopies(running, h.path, folders, trash, log);
  EXPECT_EQ(trashed.size(), 3u);
  std::string lines = slurp(log);
  EXPECT_NE(lines.find("старая копия помощника (сборка 5) — в Корзину: " + desk + "/MAROVEK Helper\n"),
            std::string::npos) << lines;
  EXPECT_NE(lines.find("старая копия помощника (сборка 3) — в Корзину: " + docs + "/a/b/MAROVEK Helper\n"),
            std::string::npos) << lines;
  EXPECT_EQ(lines.find("unreadable"), std::string::npos);
}

}  // namespace
}  // namespace marovek::app

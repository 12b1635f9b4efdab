/*
 * Builds real report archives from a throwaway home folder and checks what ends up in them by
 * running unzip on the result. A test lays out files under the home, may start a FakeCore that
 * answers /status, and hands both to Report::make through the local make, which runs it on its own
 * thread while the calling thread serves the main queue. The test then removes both the archive's
 * folder and the home. Name and summary formatting are checked directly, without an archive.
 */
#include "tools/app/Report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/Queue.h"
#include "tests/tools/app/FakeCore.h"
#include "tools/app/Updates.h"

namespace marovek::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void write(const std::string& path, const std::string& text) {
  // An ofstream does not create folders and would fail without a word, so the parents come first.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Report::make off the main thread, the main queue served meanwhile; the archive, or nothing
// (with the reason in `failed`).
std::optional<Report::Built> make(const Report::Config& config, std::string* failed = nullptr) {
  std::optional<std::variant<Report::Built, Report::Failed>> made;
  // Set by the maker's thread after `made`, read by this one.
  std::atomic<bool> done{false};
  std::thread maker([&] {
    made = Report::make(config);
    // Stored last: once the reader sees true, the write to `made` is complete and visible to it.
    done = true;
  });
  // EXPECT rather than ASSERT: the join below must run even after the 60 s run out, since
  // destroying a joinable thread ends the process.
  EXPECT_TRUE(Queue::runMainUntil([&] { return done.load(); }, 60s));
  maker.join();
  if (auto* f = std::get_if<Report::Failed>(&*made)) {
    if (failed) *failed = f->text;
    return std::nullopt;
  }
  return std::get<Report::Built>(*made);
}

TEST(Report, Name) {
  // The name is in local time, so the zone is pinned: 1714597620 is 76020 s past midnight UTC on 1
  // May 2024, which is 21 h 7 min.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(Report::name(1714597620), "MAROVEK Report 2024-05-01 21.07");
}

// The archive holds one top folder with the log, its older generation, the listed settings
// files (never the device list, the machine id or the remote secret), the newest Serato log,
// info.txt and the core's status byte for byte.
TEST(Report, ArchiveLayoutAndContents) {
  char t[] = "/tmp/report-home-XXXXXX";
  std::string home = ::mkdtemp(t);
  std::string log = home + "/Library/Logs/tarnwick-helper.log";
  write(log, "log now\n");
  write(log + ".1", "log before\n");
  std::string support = home + "/Library/Application Support/MAROVEK Remote/";
  write(support + "engine.json", "{\"e\":1}");
  write(support + "remap-off.json", "[]");
  const std::string SECRET = "s3cr3t-4f9a";
  // One marker string goes into three files that must stay out, so a single search through the
  // unpacked text covers them all.
  write(support + "devices.json", "{\"k\":\"" + SECRET + "\"}");
  write(support + "mac-id", SECRET);
  write(support + "remote-secret", SECRET);
  // b.log has to win over a.log, and z.txt has to be passed over although it is last both by name
  // and by writing.
  write(home + "/Music/_Serato_/Logs/a.log", "a");
  write(home + "/Music/_Serato_/Logs/b.log", "b");
  write(home + "/Music/_Serato_/Logs/z.txt", "z");
  write(home + "/Applications/Serato DJ Pro.app/Info.plist",
        "<plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key><string>3.2.1"
        "</string></dict></plist>");
  // No Info.plist in this one, so its version shows as "?" in info.txt.
  fs::create_directories(home + "/Applications/Serato DJ Pro 2.app");
  std::string bundle = home + "/bundle";
  write(bundle + "/Info.plist",
        "<plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key><string>1.4</string>"
        "<key>CFBundleVersion</key><string>212</string></dict></plist>");

  FakeCore core;
  // The trailing blanks and newline would be lost if the body were trimmed or parsed and written
  // anew.
  const std::string BODY = "{\"dir\":\"/r\",\"x\":\"\xc3\xa9\"}  \n";
  core.route("/status", 200, BODY);
  Report::Config config{home, bundle, log, core.port, 5};
  std::optional<Report::Built> built = make(config);
  ASSERT_TRUE(built);
  EXPECT_EQ(fs::path(built->archive).filename(), built->name + ".zip");
  EXPECT_EQ(fs::status(fs::path(built->archive).parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all);

  Updates::RunResult list = Updates::run("/usr/bin/unzip", {"-Z1", built->archive});
  ASSERT_EQ(list.status, 0);
  std::vector<std::string> names;
  std::istringstream in(list.out);
  for (std::string line; std::getline(in, line);) names.push_back(line);
  std::sort(names.begin(), names.end());
  std::string top = built->name + "/";
  // The whole list is compared, so an extra file fails as surely as a missing one; the folder's
  // own entry is the bare `top`.
  EXPECT_EQ(names, (std::vector<std::string>{top, top + "engine.json", top + "info.txt",
                                             top + "remap-off.json", top + "serato-b.log",
                                             top + "status.json", top + "tarnwick-helper.log",
                                             top + "tarnwick-helper.log.1"}));
  EXPECT_EQ(Updates::run("/usr/bin/unzip", {"-p", built->archive, top + "status.json"}).out, BODY);
  // Without a member name, -p writes the contents of the whole archive unpacked; a search in the
  // zip itself could miss compressed text.
  std::string all = Updates::run("/usr/bin/unzip", {"-p", built->archive}).out;
  EXPECT_EQ(all.find(SECRET), std::string::npos);
  std::string info = Updates::run("/usr/bin/unzip", {"-p", built->archive, top + "info.txt"}).out;
  EXPECT_EQ(info.rfind("MAROVEK Helper 1.4 (212)\n", 0), 0u) << info;
  // "Pro 2.app" comes before "Pro.app" because a blank sorts below a dot.
  EXPECT_NE(info.find("Installed: Serato DJ Pro 2.app ?\nInstalled: Serato DJ Pro.app 3.2.1\n"),
            std::string::npos) << info;
  // What follows these headings depends on the machine, so only their presence is checked.
  for (const char* part : {"\nRunning:\n", "\nPort 47402 (keys): ", "\nFirewall: ",
                           "\nAudio devices:\n", "Serato DB schema: "})
    EXPECT_NE(info.find(part), std::string::npos) << part;
  EXPECT_EQ(built->summary, Report::summary(info));
  fs::remove_all(fs::path(built->archive).parent_path());
  fs::remove_all(home);
}

// Whatever the core answers is kept in status.json, its code in info.txt; a core that does
// not answer leaves status.json out.
TEST(Report, KeepsWhatTheCoreAnswered) {
  char t[] = "/tmp/report-home-XXXXXX";
  std::string home = ::mkdtemp(t);
  struct Case {
    int code;  // 0: no core
    const char* body;
    const char* line;
  } cases[] = {
      {200, "{\"dir\":\"/r\"}", "\nCore status: HTTP 200\n"},
      {500, "{\"e\":\"busy\"}", "\nCore status: HTTP 500\n"},
      {404, "", "\nCore status: HTTP 404\n"},
      {0, nullptr, "\nCore status: no answer\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::optional<FakeCore> core;
    // Port 1 stands for no core: nothing is expected to listen there.
    uint16_t port = 1;
    if (c.code) {
      core.emplace();
      core->route("/status", c.code, c.body);
      port = core->port;
    }
    std::optional<Report::Built> built =
        make({home, home + "/bundle", home + "/no-log", port, 5});
    ASSERT_TRUE(built);
    std::string top = built->name + "/";
    std::string info = Updates::run("/usr/bin/unzip", {"-p", built->archive, top + "info.txt"}).out;
    EXPECT_TRUE(info.ends_with(c.line)) << info;
    Updates::RunResult status =
        Updates::run("/usr/bin/unzip", {"-p", built->archive, top + "status.json"});
    // The 404 row has an empty body, not a null one: an empty answer still gives an empty
    // status.json.
    if (c.body) {
      EXPECT_EQ(status.status, 0);
      EXPECT_EQ(status.out, c.body);
    } else {
      EXPECT_NE(status.status, 0) << "a status.json without an answer";
    }
    fs::remove_all(fs::path(built->archive).parent_path());
  }
  fs::remove_all(home);
}

// No private folder can be made: the reason names the temporary folder; nothing is left.
TEST(Report, TellsWhyNoArchive) {
  char t[] = "/tmp/report-home-XXXXXX";
  std::string home = ::mkdtemp(t);
  const char* saved = getenv("TMPDIR");
  // Copied before the change, because setenv may invalidate what getenv returned; afterwards
  // `saved` only tells whether the variable was set.
  std::string keep = saved ? saved : "";
  setenv("TMPDIR", (home + "/gone").c_str(), 1);
  std::string why;
  EXPECT_FALSE(make({home, home + "/bundle", home + "/no-log", 1, 5}, &why));
  EXPECT_EQ(why, "Couldn't make a folder in " + home + "/gone (No such file or directory).");
  if (saved) setenv("TMPDIR", keep.c_str(), 1);
  else unsetenv("TMPDIR");
  fs::remove_all(home);
}

TEST(Report, Summary) {
  EXPECT_EQ(Report::summary("x\nPRETTY_NAME=Debian GNU/Linux 12 (bookworm)\nProduct: ThinkPad\n"),
            "Debian GNU/Linux 12 (bookworm) \u00b7 ThinkPad");
  // An empty product drops the separator too.
  EXPECT_EQ(Report::summary("PRETTY_NAME=Debian\nProduct: \n"), "Debian");
  EXPECT_EQ(Report::summary(""), "");
}

}  // namespace
}  // namespace marovek::app

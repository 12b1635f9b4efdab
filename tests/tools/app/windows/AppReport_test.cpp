/*
 * Runs the app's problem report from a finished zip to the last alert, checking what the user is
 * told and where the zip ends up. Alerts, the reveal step and the endpoint are shared by the whole
 * process, so the tests swap in lambdas that record into locals, and put the earlier values back
 * at the end. Uploads go to a local FakeCore or to a port that refuses. Results may arrive through
 * the event loop, so checks wait in settle until the expected number of alerts has been recorded.
 */
#include "tools/app/windows/AppReport.h"

#include <filesystem>
#include <fstream>

#include "tests/tools/app/windows/WindowTest.h"
#include "tools/app/Report.h"
#include "tools/app/windows/App.h"

namespace marovek::app {
namespace {

namespace fs = std::filesystem;

// Letters and digits pass as they are; other characters are escaped byte by byte in UTF-8. The
// middle dot U+00B7 is the two bytes C2 B7, so it becomes %C2%B7, and even "." turns into %2E.
TEST(AppReport, HeaderValuesKeepLettersOfAnyScript) {
  testApp();
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Привет, мир!", "Привет%2C%20мир%21"},
      {"1.4 (212)", "1%2E4%20%28212%29"},
      {"Debian \u00b7 ThinkPad", "Debian%20%C2%B7%20ThinkPad"},
      {"e\u0301", "e\u0301"},  // a combining mark passes
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AppReport::percent(QString::fromUtf8(c.in)).toStdString(), c.out) << c.in;
}

struct Sent {
  std::string archive, name;
};

// An archive in a private folder as the report makes it, in the private home: tests beside
// this one use the same names.
std::string archive(const std::string& name) {
  // The folder name is fixed, so calls share one folder; a test expecting it gone must not leave
  // another archive in it.
  std::string folder = std::string(getenv("HOME")) + "/" + Report::FOLDER_PREFIX + "x";
  fs::create_directories(folder);
  std::string path = folder + "/" + name + ".zip";
  // The temporary stream closes at the end of this statement, so the zip is complete on disk
  // before its path is returned. The name in the content lets a test recognise the bytes later.
  std::ofstream(path, std::ios::binary) << "PK zip of " << name;
  return path;
}

// The upload counts only with status 200 (the archive goes); 201, 500 and a refused
// connection save it to the Desktop with the failure text, replacing a same-named file;
// "Save to Desktop" saves without it.
TEST(AppReport, SendOrSave) {
  testApp();
  std::string desktop = AppReport::desktop();
  fs::create_directories(desktop);
  AppActions saved = AppActions::shared();
  std::vector<Alert> asked;
  int answer = 0;
  QString note = "Привет, мир!";
  // Stands in for the user: types the note through the alert's field pointer, then returns the
  // index of the pressed button, 0 for "Send" and 1 for "Save to Desktop".
  AppActions::shared().alert = [&](const Alert& a) {
    asked.push_back(a);
    if (a.field) *a.field = note;
    return answer;
  };
  std::vector<std::string> revealed;
  auto savedReveal = AppReport::reveal();
  AppReport::reveal() = [&](const std::string& p) { revealed.push_back(p); };
  std::string savedEndpoint = AppReport::endpoint();
  FakeCore maker;
  struct Case {
    int status;
    bool refused;
    const char* message;
  } cases[] = {
      {200, false, "Report sent"},
      {201, false, "Couldn't send the report \u2014 saved to your Desktop"},
      {500, false, "Couldn't send the report \u2014 saved to your Desktop"},
      {0, true, "Couldn't send the report \u2014 saved to your Desktop"},
  };
  // Placed before the loop so that the first failed upload meets a file of the same name and has
  // to replace it.
  std::ofstream(desktop + "/MAROVEK Report T.zip") << "older";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    maker.route("/api/marovek/report", c.status, "{}");
    AppReport::endpoint() = c.refused ? "http://127.0.0.1:1/api/marovek/report"
                                      : "http://127.0.0.1:" + std::to_string(maker.port) +
                                            "/api/marovek/report";
    // Made anew each round, because the report removes the zip and its folder whichever way it
    // ends.
    std::string zip = archive("MAROVEK Report T");
    size_t before = asked.size();
    AppReport::sendReport(zip, "MAROVEK Report T", "Debian \u00b7 X");
    // Each round adds two alerts, the question and then the outcome. In the second round `before`
    // is 2, so the wait ends at 4, with the question at index 2 and the outcome last.
    ASSERT_TRUE(settle([&] { return asked.size() == before + 2; }, std::chrono::seconds(40)));
    EXPECT_EQ(asked[before].message, "Send report to MAROVEK?");
    EXPECT_EQ(asked[before].placeholder, "What happened? (optional)");
    EXPECT_EQ(asked[before].buttons, QStringList({"Send", "Save to Desktop"}));
    EXPECT_EQ(asked.back().message.toStdString(), c.message);
    EXPECT_FALSE(fs::exists(zip));
    EXPECT_FALSE(fs::exists(fs::path(zip).parent_path())) << "the private folder stays";
    if (c.status == 200) {
      EXPECT_EQ(asked.back().informative, "Thank you! MAROVEK will look into it.");
      // The recorded request ends with the body, which shows that the zip's bytes were sent
      // unchanged.
      EXPECT_EQ(maker.requests().back(), "POST /api/marovek/report PK zip of MAROVEK Report T");
    } else {
      std::ifstream in(desktop + "/MAROVEK Report T.zip");
      std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(got, "PK zip of MAROVEK Report T");
      EXPECT_EQ(revealed.back(), desktop + "/MAROVEK Report T.zip");
      EXPECT_EQ(asked.back().informative.toStdString(),
                "Send \u201cMAROVEK Report T.zip\u201d to the MAROVEK team. It has the helper "
                "log, versions and settings \u2014 no passwords.");
    }
  }
  answer = 1;  // "Save to Desktop"
  size_t requests = maker.requests().size();
  std::string u = archive("MAROVEK Report U");
  // There is no wait here: with saving chosen, the copy and its alert must be done before
  // sendReport returns. The request count taken above shows that nothing was uploaded.
  AppReport::sendReport(u, "MAROVEK Report U", "");
  EXPECT_EQ(asked.back().message, "Report saved to your Desktop");
  EXPECT_FALSE(fs::exists(fs::path(u).parent_path()));
  EXPECT_TRUE(fs::exists(desktop + "/MAROVEK Report U.zip"));
  EXPECT_EQ(maker.requests().size(), requests);

  // The lambdas hold references to this test's locals, so they must not stay installed after it
  // returns.
  AppReport::endpoint() = savedEndpoint;
  AppReport::reveal() = savedReveal;
  AppActions::shared() = saved;
}

// When the Desktop cannot take the archive (here it is a file, not a folder), whether the user
// chose to save or the upload failed, the alert says so instead of claiming it was saved,
// nothing is shown, and the archive stays where it was made.
TEST(AppReport, ASaveThatFailsSaysSo) {
  testApp();
  const std::string desktop = AppReport::desktop();
  const std::string aside = desktop + ".aside";
  // Clears what an interrupted run may have left, since a folder cannot be renamed onto one that
  // has content.
  fs::remove_all(aside);
  if (fs::exists(desktop)) fs::rename(desktop, aside);
  // With a plain file at the Desktop's path, nothing can be created beneath it, whatever the
  // user's permissions.
  std::ofstream(desktop) << "not a folder";
  AppActions saved = AppActions::shared();
  std::vector<Alert> asked;
  int answer = 0;
  AppActions::shared().alert = [&](const Alert& a) {
    asked.push_back(a);
    return answer;
  };
  std::vector<std::string> revealed;
  auto savedReveal = AppReport::reveal();
  AppReport::reveal() = [&](const std::string& p) { revealed.push_back(p); };
  std::string savedEndpoint = AppReport::endpoint();
  AppReport::endpoint() = "http://127.0.0.1:1/api/marovek/report";  // refused
  struct Case {
    const char* name;
    int answer;
  } cases[] = {{"save chosen", 1}, {"upload failed", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.answer;
    std::string zip = archive("MAROVEK Report V");
    size_t before = asked.size();
    AppReport::sendReport(zip, "MAROVEK Report V", "");
    ASSERT_TRUE(settle([&] { return asked.size() == before + 2; }, std::chrono::seconds(40)));
    EXPECT_EQ(asked.back().message, "Couldn't make the report");
    EXPECT_EQ(asked.back().informative.toStdString(), "Couldn't write to " + desktop + ".");
    // The list is not cleared between the cases, so this covers both of them.
    EXPECT_TRUE(revealed.empty());
    EXPECT_TRUE(fs::exists(zip));
    // The report keeps the zip after a failed save, so the test removes the folder itself.
    fs::remove_all(fs::path(zip).parent_path());
  }
  AppReport::endpoint() = savedEndpoint;
  AppReport::reveal() = savedReveal;
  AppActions::shared() = saved;
  // The file has to go first: a folder cannot be renamed onto a plain file.
  fs::remove(desktop);
  if (fs::exists(aside)) fs::rename(aside, desktop);
}

// A report that cannot be made says why instead of doing nothing.
TEST(AppReport, NoArchiveTellsWhy) {
  testApp();
  AppActions saved = AppActions::shared();
  std::vector<Alert> asked;
  AppActions::shared().alert = [&](const Alert& a) {
    asked.push_back(a);
    return 0;
  };
  const char* tmp = getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer from getenv; afterwards `tmp` only tells
  // whether the variable was set.
  std::string keep = tmp ? tmp : "";
  std::string gone = std::string(getenv("HOME")) + "/no-such-folder";
  setenv("TMPDIR", gone.c_str(), 1);
  AppReport::makeReport();
  // EXPECT rather than ASSERT, so TMPDIR is put back even when no alert comes.
  EXPECT_TRUE(settle([&] { return !asked.empty(); }));
  if (tmp) setenv("TMPDIR", keep.c_str(), 1);
  else unsetenv("TMPDIR");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].message, "Couldn't make the report");
  EXPECT_EQ(asked[0].informative.toStdString(),
            "Couldn't make a folder in " + gone + " (No such file or directory).");
  AppActions::shared() = saved;
}

}  // namespace
}  // namespace marovek::app

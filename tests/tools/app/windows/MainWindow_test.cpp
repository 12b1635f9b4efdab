/*
 * Checks the main window against a core the test controls: which view a section shows, how opening
 * and closing change the polling, and what the footer buttons call. The windows work on the model
 * behind core.observed, so a CoreModel is made first and outlives them. FeatureViews::shared() and
 * AppActions::shared() last beyond one test; a test that replaces handlers there keeps a copy and
 * puts it back at the end.
 */
#include "tools/app/windows/MainWindow.h"

#include <QScrollArea>

#include "tests/tools/app/windows/WindowTest.h"
#include "tools/app/windows/App.h"
#include "tools/app/windows/Panel.h"
#include "tools/app/windows/Windows.h"

namespace marovek::app {
namespace {

const char* const STATUS = R"({"dir":"/r","serato":{"running":true,"paired":true},
  "iphone":{"cable":false,"midi":true,"wifi":[]},"mapping":{"installed":true},
  "decks":[],"presets":0})";

// Titles match exactly: "status" in lower case and "Status " with a trailing space both give no
// section, and so does an empty title.
TEST(MainWindow, SectionsByTitle) {
  struct Case {
    QString title;
    std::optional<Section> section;
  } cases[] = {
      {"Status", Section::status},
      {"Controllers", Section::controllers},
      {"Zozuv Ozaz Presets", Section::presets},
      {"Track History", Section::history},
      {"status", std::nullopt},
      {"Status ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Sections::fromTitle(c.title), c.section) << c.title.toStdString();
  // Goes through Sections::all, so a section added there must have a title that fromTitle turns
  // back into it.
  for (Section s : Sections::all) EXPECT_EQ(Sections::fromTitle(Sections::title(s)), s);
}

// The factories make each feature view for the shared model whenever its section is shown;
// an unset factory leaves a placeholder; no selection shows the presets view.
TEST(MainWindow, FeatureViewsFromFactoriesAndStatusPanel) {
  CoreModel core;
  FeatureViews saved = FeatureViews::shared();
  // Holds one entry per factory call, in order, with the address of the model it was handed; the
  // factories capture it by reference.
  std::vector<std::pair<std::string, Model*>> made;
  FeatureViews::shared().presets = [&](ModelObject& m) -> QWidget* {
    made.emplace_back("presets", &m.model());
    auto* w = new QLabel("the preset editor");
    w->setObjectName("presets");
    return w;
  };
  FeatureViews::shared().history = [&](ModelObject& m) -> QWidget* {
    made.emplace_back("history", &m.model());
    auto* w = new QLabel("the history");
    w->setObjectName("history");
    return w;
  };
  FeatureViews::shared().controllers = nullptr;
  {
    MainWindow window(*core.observed);
    EXPECT_EQ(window.section(), Section::presets);
    EXPECT_EQ(window.detail()->objectName(), "presets");
    keepPicture(&window, "main-window-presets");

    window.select(Section::history);
    EXPECT_EQ(window.detail()->objectName(), "history");
    window.select(Section::controllers);
    auto* placeholder = qobject_cast<QLabel*>(window.detail());
    ASSERT_TRUE(placeholder);
    EXPECT_EQ(placeholder->text(), "Controllers");
    // No selection is a state of its own: section() stays empty, and only the detail falls back to
    // the presets, through a new factory call.
    window.select(std::nullopt);
    EXPECT_EQ(window.section(), std::nullopt);
    EXPECT_EQ(window.detail()->objectName(), "presets");

    window.select(Section::status);
    auto* scroll = qobject_cast<QScrollArea*>(window.detail());
    ASSERT_TRUE(scroll);
    EXPECT_EQ(scroll->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    auto* panel = qobject_cast<Panel*>(scroll->widget());
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->inWindow());
    EXPECT_LE(panel->maximumWidth(), MainWindow::STATUS_MAX_WIDTH);
    // The window's panel has no "Open Window…" or "Quit".
    EXPECT_FALSE(button(panel, "Quit"));
    EXPECT_TRUE(button(panel, "Restart Helper"));
    keepPicture(&window, "main-window-status");
  }
  // Presets when the window is built, history, then presets for the empty selection make 3; the
  // placeholder and the status panel call no factory. The size is asserted first because the next
  // lines index the vector.
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[0], std::make_pair(std::string("presets"), &core.model));
  EXPECT_EQ(made[1].first, "history");
  EXPECT_EQ(made[2].first, "presets");
  FeatureViews::shared() = saved;
}

// Opening the window fetches the status and the preset list at once; closing it returns the
// model to the slow poll. Each opening starts at the presets again.
TEST(MainWindow, OpeningRefreshesAndClosingSlowsThePoll) {
  CoreModel core;
  core.core.route("/status", 200, STATUS);
  core.core.route("/presets", 200, R"({"presets":[],"decks":[]})");
  Windows windows(*core.observed);
  // 5 is the slow pause with no window open; it drops to 1.5 while the main window is up and
  // returns on closing.
  EXPECT_EQ(core.model.pause(), 5);

  openWindow("main");
  auto* window = qobject_cast<MainWindow*>(windows.window("main"));
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowTitle(), "MAROVEK Helper");
  EXPECT_EQ(window->size(), QSize(980, 560));
  EXPECT_TRUE(core.model.windowOpen());
  EXPECT_EQ(core.model.pause(), 1.5);
  // The preset list is empty until a reply has come in, so the requests are counted only after
  // this wait; one of each shows that opening does not fetch twice.
  EXPECT_TRUE(settle([&] {
    return core.model.presetList().has_value();
  }));
  EXPECT_EQ(core.core.count("GET /status"), 1u);
  EXPECT_EQ(core.core.count("GET /presets"), 1u);

  // A second opening brings the same window forward.
  window->select(Section::history);
  openWindow("main");
  EXPECT_EQ(windows.window("main"), window);
  EXPECT_EQ(window->section(), Section::history);

  closeWindow("main");
  EXPECT_FALSE(core.model.windowOpen());
  EXPECT_EQ(core.model.pause(), 5);
  // The poll slows at once, but the window may go a little later, so the test waits for that and
  // looks the pointer up again after the next opening.
  EXPECT_TRUE(settle([&] { return windows.window("main") == nullptr; }));

  openWindow("main");
  window = qobject_cast<MainWindow*>(windows.window("main"));
  ASSERT_TRUE(window);
  EXPECT_EQ(window->section(), Section::presets);
  closeWindow("main");
}

TEST(MainWindow, FooterItems) {
  CoreModel core;
  AppActions saved = AppActions::shared();
  std::vector<std::string> calls;
  AppActions::shared().openWindow = [&](std::string_view id) { calls.push_back("open " + std::string(id)); };
  AppActions::shared().checkUpdates = [&] { calls.push_back("check"); };
  AppActions::shared().makeReport = [&] { calls.push_back("report"); };
  AppActions::shared().installedVersion = [] { return std::string("1.4 (212)"); };
  {
    MainWindow window(*core.observed);
    button(&window, QString::fromUtf8("Setup\u2026"))->click();
    button(&window, QString::fromUtf8("Check for Updates\u2026"))->click();
    QAbstractButton* report = button(&window, QString::fromUtf8("Send Report\u2026"));
    report->click();
    EXPECT_EQ(report->toolTip().toStdString(),
              "Saves the helper log, versions and settings to one file on the Desktop \u2014 send "
              "it to MAROVEK");
    auto* version = window.findChild<QLabel*>("version");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->text(), "1.4 (212)");
  }
  // Compares the whole list, so a button that called a second action, or its own twice, would fail
  // too.
  EXPECT_EQ(calls, (std::vector<std::string>{"open setup", "check", "report"}));
  AppActions::shared() = saved;
}

}  // namespace
}  // namespace marovek::app

// Fontconfig keeps its caches for the life of the process; they are not the app's leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

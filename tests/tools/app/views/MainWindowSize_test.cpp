/*
 * Opens the real main window over a fake core and checks that its size stays the same while each
 * listed section is selected and the preset editor goes into editing. The feature views are shared
 * by the whole process, so the test saves them, installs the program's own, and puts the saved
 * ones back once its windows are gone.
 */
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <QAbstractButton>

#include "tests/peers/fake_core_api/FakeCoreApi.h"
#include "tests/tools/app/views/QtApp.h"
#include "tools/app/program/FeatureViewMakers.h"
#include "tools/app/views/PresetsEditor.h"
#include "tools/app/windows/App.h"
#include "tools/app/windows/MainWindow.h"
#include "tools/app/windows/Windows.h"

namespace marovek::app {
namespace {

const char* const SIZE_STATUS = R"({"dir":"/r","serato":{"running":true,"paired":true},
  "iphone":{"cable":false,"midi":true,"wifi":[]},"mapping":{"installed":true},
  "decks":[],"presets":0,"pads":["SMC-PAD Pocket"]})";
// The long file name gives the layout a wide text that could push the window beyond its size.
const char* const SIZE_PRESETS = R"({"presets":[
  {"file":"/m/A rather long file name of a stored track.flac","k":[-5,0,7],"c":2,"key":"5A","n":3}],
  "decks":[]})";

// With the program's own feature views the main window opens at 980 × 560 and keeps that size
// on every section, the preset editor's editing tools included: nothing in it asks for more.
TEST(MainWindowSize, TheRealViewsFitTheOpeningSize) {
  testApp();
  test::FakeCoreApi core;
  core.route("/status", {200, SIZE_STATUS});
  core.route("/presets", {200, SIZE_PRESETS});
  Model model{HttpClient(core.port)};
  ModelObject observed(model);
  FeatureViews saved = FeatureViews::shared();
  installFeatureViewMakers();
  {
    // The inner scope destroys the windows before the saved views are restored below.
    Windows windows(observed);
    openWindow("main");
    auto* window = qobject_cast<MainWindow*>(windows.window("main"));
    ASSERT_TRUE(window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    bool polled = false;
    model.refresh([&] { polled = true; });
    // The callback alone does not prove that a list came, so the list is waited for too.
    ASSERT_TRUE(pump([&] { return polled && model.presetList(); }));
    const QSize SIZE(980, 560);
    EXPECT_EQ(window->size(), SIZE);
    // Presets comes last because the editor is then taken from the window's detail.
    for (Section s : {Section::status, Section::controllers, Section::history, Section::presets}) {
      window->select(s);
      // Lets pending layout work run, as a resize would only show after it.
      pump([] { return false; }, std::chrono::milliseconds(50));
      EXPECT_EQ(window->size(), SIZE) << Sections::title(s).toStdString();
    }
    auto* editor = qobject_cast<PresetsEditor*>(window->detail());
    ASSERT_TRUE(editor);
    ASSERT_TRUE(pump([&] { return editor->selected().has_value(); }));
    QAbstractButton* edit = editor->button("Edit");
    ASSERT_TRUE(edit);
    QTest::mouseClick(edit, Qt::LeftButton);
    ASSERT_TRUE(editor->editing());
    pump([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(window->size(), SIZE) << "editing";
    keepPicture(window, "main-window-editing");
  }
  FeatureViews::shared() = saved;
}

}  // namespace
}  // namespace marovek::app

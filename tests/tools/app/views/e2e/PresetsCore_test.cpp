#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <QListWidget>
#include <QPushButton>

#include "tests/tools/app/views/QtApp.h"
#include "tests/tools/core/program/CoreRun.h"
#include "tools/app/views/MacPiano.h"
#include "tools/app/views/PresetsEditor.h"

namespace marovek::app {
namespace {

using namespace std::chrono_literals;

// An added track saved through the built core lands in its presets file and comes back in
// the list; Delete takes it out again.
TEST(PresetsEditorCore, SaveAndDeleteThroughTheCore) {
  testApp();
  test::CoreRun core;
  core.start();
  Model model{HttpClient()};
  model.setWindowOpen(true);
  auto up = [&] {
    bool done = false;
    model.refresh([&] { done = true; });
    pump([&] { return done; });
    return model.reachable() && model.presetList().has_value();
  };
  bool reachable = false;
  for (int i = 0; i < 100 && !(reachable = up()); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(reachable) << core.output();

  const std::string track = core.dir.path + "/music/Added Track.mp3";
  PresetsEditor editor(model, nullptr, [&](QWidget*) { return QString::fromStdString(track); });
  model.changed = [&](std::string_view p) {
    editor.modelChanged(QString::fromUtf8(p.data(), qsizetype(p.size())));
  };
  editor.resize(1000, 700);
  editor.show();
  QTest::mouseClick(editor.button("Add Track\u2026"), Qt::LeftButton);
  ASSERT_EQ(editor.selected(), track);
  QTest::mouseClick(editor.button("Edit"), Qt::LeftButton);
  QTest::mouseClick(editor.cueButton(2), Qt::LeftButton);
  MacPiano* piano = editor.piano();
  for (int key : {-5, 0, 7}) {
    KeyRect r = piano->piano().rect(key, piano->width(), piano->height());
    QPoint at(int(r.midX()), int(r.maxY() - 30));
    QTest::mousePress(piano, Qt::LeftButton, {}, at);
    QTest::mouseRelease(piano, Qt::LeftButton, {}, at);
  }
  ASSERT_EQ(editor.keys(), (std::set<int>{-5, 0, 7}));
  QTest::mouseClick(editor.button("Save"), Qt::LeftButton);
  ASSERT_TRUE(pump([&] { return !editor.editing(); }, 20s)) << editor.note().value_or("");
  EXPECT_EQ(editor.note(), "Saved. If this track is in a deck, the phone already has it.");
  std::string stored = test::slurp(core.dir.path + "/support/pitch-presets.json");
  EXPECT_NE(stored.find("Added Track.mp3"), std::string::npos) << stored;
  ASSERT_EQ(editor.list()->count(), 1);
  EXPECT_EQ(editor.list()->item(0)->data(Qt::UserRole + 1).toString(), "3 notes \u00B7 cue 3");

  QTest::mouseClick(editor.button("Edit"), Qt::LeftButton);
  QTest::mouseClick(editor.button("Delete Preset"), Qt::LeftButton);
  ASSERT_TRUE(pump([&] { return !editor.editing(); }, 20s));
  EXPECT_EQ(editor.note(), "Preset deleted.");
  EXPECT_EQ(test::slurp(core.dir.path + "/support/pitch-presets.json").find("Added Track.mp3"),
            std::string::npos);
  EXPECT_EQ(editor.list()->item(0)->data(Qt::UserRole + 1).toString(), "No preset");
  model.changed = nullptr;
}

}  // namespace
}  // namespace marovek::app

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}

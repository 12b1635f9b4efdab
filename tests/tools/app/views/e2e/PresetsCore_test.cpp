#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <QListWidget>
#include <QPushButton>

#include "tests/peers/fake_serato/FakeSerato.h"
#include "tests/tools/app/MidiReader.h"
#include "tests/tools/app/views/EditorInput.h"
#include "tests/tools/app/views/QtApp.h"
#include "tests/tools/core/program/CoreRun.h"
#include "tools/app/views/MacPiano.h"
#include "tools/app/views/PresetsEditor.h"

namespace marovek::app {
namespace {

using namespace std::chrono_literals;

// Six seconds: a C tone, then from 3 s an A tone; Serato hot cue 1 at 3.5 s, no hot cue 6.
const std::string CUE_TRACK = MAROVEK_BINARY_DIR "/fixtures/app/cue_track.mp3";

// The built core paired with a fake Serato that loads tracks into decks; the model polls the
// core as it does while the main window is open.
class EditorWithSerato : public ::testing::Test {
 protected:
  using Bytes = MidiReader::Bytes;

  void SetUp() override {
    testApp();
    ASSERT_TRUE(std::filesystem::exists(CUE_TRACK)) << CUE_TRACK;
    core.start({}, {{"MAROVEK_REMOTE_SECRET", test::FakeSerato::TEST_KEY_HEX}});
    auto port = test::remotePort(core);
    ASSERT_TRUE(port) << core.output();
    ASSERT_TRUE(serato.connect(*port));
    ASSERT_TRUE(serato.handshake(20s)) << core.output();
    model.setWindowOpen(true);
  }
  void TearDown() override { model.changed = nullptr; }

  // Serato's four song fields for a deck (from 0); the core takes the track after them.
  void load(int deck, const std::string& path, const std::string& title,
            const std::string& artist) {
    auto song = [&](const char* field, OSCArg value) {
      serato.send(OSCMessage(std::string("/Status/Deck/Song/") + field,
                             {int32_t{deck}, std::move(value)}));
    };
    song("Title", title);
    song("Artist", artist);
    song("Filepath", path);
    song("Valid", int32_t{1});
  }
  // Polls the core until its preset list shows `path` in the deck.
  bool inDeck(int deck, const std::string& path) {
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      serato.pump();
      bool done = false;
      model.refresh([&] { done = true; });
      pump([&] { return done; });
      const auto& list = model.presetList();
      if (list && int(list->decks.size()) > deck && list->decks[size_t(deck)].file == path)
        return true;
      pump([] { return false; }, 100ms);
    }
    return false;
  }
  std::unique_ptr<PresetsEditor> open() {
    auto e = std::make_unique<PresetsEditor>(model, nullptr);
    model.changed = [e = e.get()](std::string_view p) {
      e->modelChanged(QString::fromUtf8(p.data(), qsizetype(p.size())));
    };
    e->resize(1000, 700);
    e->show();
    return e;
  }
  void press(PresetsEditor& e, int key) { pressKey(e, key); }
  void release(PresetsEditor& e) { releaseKey(e); }
  // Waits until `n` sources carry the app's name.
  bool sources(MidiReader& reader, size_t n) {
    return pump([&] { return reader.count(MidiOut::NAME) == n; }, 10s);
  }
  std::string row(PresetsEditor& e, int i) {
    return e.list()->item(i)->text().toStdString() + " | " +
           e.list()->item(i)->data(Qt::UserRole + 1).toString().toStdString();
  }

  test::CoreRun core;
  test::FakeSerato serato;
  Model model{HttpClient()};
};

// The piano plays the deck Serato loaded the track into, on that deck's channel, through a
// source the reader connects to as Serato would.
TEST_F(EditorWithSerato, KeysPlayTheLoadedDeck) {
  MidiReader reader;
  ASSERT_TRUE(reader.client);
  const std::string three = core.dir.path + "/music/Three.mp3";
  load(0, CUE_TRACK, "A Tone", "Fixture");
  load(2, three, "", "");
  ASSERT_TRUE(inDeck(0, CUE_TRACK)) << core.output();
  ASSERT_TRUE(inDeck(2, three)) << core.output();

  auto e = open();
  ASSERT_EQ(e->list()->count(), 2);
  EXPECT_EQ(row(*e, 0), "A Tone | DECK 1 \u00B7 Fixture");
  EXPECT_EQ(row(*e, 1), "Three | DECK 3");
  ASSERT_EQ(e->selected(), CUE_TRACK);
  EXPECT_EQ(reader.count(MidiOut::NAME), 0u);

  // Edit makes the source; +3 on hot cue 3: key shift on, off, then the hot cue held.
  QTest::mouseClick(e->button("Edit"), Qt::LeftButton);
  ASSERT_TRUE(e->editing());
  ASSERT_TRUE(sources(reader, 1));
  ASSERT_TRUE(reader.connect(MidiOut::NAME));
  QTest::mouseClick(e->cueButton(2), Qt::LeftButton);
  press(*e, 3);
  EXPECT_EQ(reader.take(9), (Bytes{0x9D, 0x74, 0x7F, 0x9D, 0x74, 0x00, 0x9D, 0x26, 0x7F}));
  release(*e);
  EXPECT_EQ(reader.take(3), (Bytes{0x9D, 0x26, 0x00}));

  // A second start adds no source; stop and start give a new one on the same client.
  auto client = e->midi().client();
  e->midi().start();
  EXPECT_TRUE(sources(reader, 1));
  e->midi().stop();
  ASSERT_TRUE(sources(reader, 0));
  e->midi().start();
  ASSERT_TRUE(sources(reader, 1));
  EXPECT_EQ(e->midi().client(), client);

  // Cancel removes the source.
  QTest::mouseClick(e->button("Cancel"), Qt::LeftButton);
  EXPECT_FALSE(e->editing());
  EXPECT_TRUE(sources(reader, 0));

  // Escape mid-press lets the hot cue go before the source goes.
  QTest::mouseClick(e->button("Edit"), Qt::LeftButton);
  ASSERT_TRUE(reader.connect(MidiOut::NAME));
  press(*e, 0);
  EXPECT_EQ(reader.take(9), (Bytes{0x9D, 0x71, 0x7F, 0x9D, 0x71, 0x00, 0x9D, 0x24, 0x7F}));
  shortcutKey(*e, Qt::Key_Escape);
  EXPECT_TRUE(pump([&] { return !e->editing(); }));
  EXPECT_EQ(reader.take(3), (Bytes{0x9D, 0x24, 0x00}));
  EXPECT_TRUE(sources(reader, 0));
  EXPECT_EQ(e->midi().client(), client);
  release(*e);  // the mouse let go after editing ended

  // Deck 3 plays on its own channel.
  e->list()->setCurrentRow(1);
  ASSERT_EQ(e->selected(), three);
  QTest::mouseClick(e->button("Edit"), Qt::LeftButton);
  ASSERT_TRUE(reader.connect(MidiOut::NAME));
  press(*e, 0);
  EXPECT_EQ(reader.take(9), (Bytes{0x9A, 0x71, 0x7F, 0x9A, 0x71, 0x00, 0x9A, 0x24, 0x7F}));
  release(*e);
  EXPECT_EQ(reader.take(3), (Bytes{0x9A, 0x24, 0x00}));
  QTest::mouseClick(e->button("Cancel"), Qt::LeftButton);
  EXPECT_TRUE(sources(reader, 0));
}

// Detection through the core on the loaded fixture: hot cue 1 sits on the A tone (a reading
// from the track's start would hear C); hot cue 6 is not set.
TEST_F(EditorWithSerato, DetectionHearsTheHotCue) {
  load(0, CUE_TRACK, "A Tone", "Fixture");
  ASSERT_TRUE(inDeck(0, CUE_TRACK)) << core.output();
  auto e = open();
  ASSERT_EQ(e->selected(), CUE_TRACK);
  QTest::mouseClick(e->button("Edit"), Qt::LeftButton);
  ASSERT_EQ(e->cue(), 0);
  QTest::mouseClick(e->button("Detect"), Qt::LeftButton);
  EXPECT_EQ(e->detectState(), "Listening\u2026");
  ASSERT_TRUE(pump([&] { return !e->detectState(); }, 60s)) << core.output();
  ASSERT_FALSE(e->suggested().empty()) << core.output();
  EXPECT_EQ(bestSuggestion(e->suggested()), 9);
  QColor orange(255, 149, 0);
  orange.setAlphaF(0.9f);
  EXPECT_EQ(e->noteButton(9)->fill(), orange);

  QTest::mouseClick(e->cueButton(5), Qt::LeftButton);
  QTest::mouseClick(e->button("Detect"), Qt::LeftButton);
  ASSERT_TRUE(pump([&] { return e->detectState() == "No cue position"; }, 60s))
      << e->detectState().value_or("(none)");
  EXPECT_TRUE(e->suggested().empty());
  EXPECT_TRUE(e->button("No cue position"));
  // The core's own reason: no such hot cue, not a failed decode.
  auto [code, body] =
      test::api("GET", "/detect?file=" + Model::encode(CUE_TRACK) + "&cue=5&focus=melody");
  EXPECT_EQ(code, 200);
  EXPECT_NE(body.find(R"("reason":"no-cue")"), std::string::npos) << body;
}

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

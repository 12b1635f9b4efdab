#include "tools/app/views/PresetsEditor.h"

#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QShortcut>

#include "tests/peers/fake_core_api/FakeCoreApi.h"
#include "tests/tools/app/MidiReader.h"
#include "tests/tools/app/views/EditorInput.h"
#include "tests/tools/app/views/QtApp.h"
#include "tools/app/views/MacPiano.h"

namespace marovek::app {
namespace {

using namespace std::chrono_literals;
using Bytes = MidiReader::Bytes;

const char* const STATUS = R"({"dir":"/r","serato":{"running":true,"paired":true},
  "iphone":{"cable":false,"midi":true,"wifi":[]},"mapping":{"installed":true},
  "decks":[],"presets":0})";

// Deck 1 holds /m/Loaded.mp3 (key Am), deck 2 is empty; /m/Stored.flac has a preset.
const char* const PRESETS = R"({"presets":[
  {"file":"/m/Stored.flac","k":[-5,0,7],"c":2,"key":"5A","n":null},
  {"file":"/m/Loaded.mp3","k":[1],"c":0,"key":"","n":9}],
  "decks":[{"file":"/m/Loaded.mp3","title":"Loaded Song","artist":"Art","key":"Am"},
           {"file":"","title":"","artist":"","key":""}]})";

class EditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testApp();
    core.route("/status", 200, STATUS);
    core.route("/presets", 200, PRESETS);
    core.route("/key", 200, R"({"key":"8B"})");
  }
  // The model fetches the list as it does while the main window is open: opening it starts a
  // refresh, which is waited for to its end, as a fetch still out would land mid-test. A fetch
  // that timed out on a loaded machine is made again, as the app's poll makes it 1.5 s on.
  void poll() {
    auto observer = model.changed;
    bool ended = false;
    model.changed = [&](std::string_view p) {
      if (observer) observer(p);
      if (p == "presetList" || (p == "reachable" && !model.reachable())) ended = true;
    };
    model.setWindowOpen(true);
    bool listed = false;
    for (int i = 0; i < 5 && !listed; ++i) {
      if (i) model.refresh();
      if (!pump([&] { return ended; })) break;
      ended = false;
      listed = model.presetList().has_value();
    }
    model.changed = observer;
    ASSERT_TRUE(listed);
  }
  std::unique_ptr<PresetsEditor> open(PresetsEditor::OpenPanel panel = {}) {
    auto e = std::make_unique<PresetsEditor>(model, nullptr, std::move(panel));
    model.changed = [e = e.get()](std::string_view p) {
      e->modelChanged(QString::fromUtf8(p.data(), qsizetype(p.size())));
    };
    e->resize(1000, 700);
    e->show();
    return e;
  }
  void key(PresetsEditor& e, Qt::Key k, Qt::KeyboardModifiers mods = {}) {
    shortcutKey(e, k, mods);
  }
  void click(QAbstractButton* b) {
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->isEnabled()) << b->text().toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
  }
  void press(PresetsEditor& e, int key) { pressKey(e, key); }
  void release(PresetsEditor& e) { releaseKey(e); }
  std::vector<std::string> rows(PresetsEditor& e) {
    std::vector<std::string> out;
    for (int i = 0; i < e.list()->count(); ++i)
      out.push_back(e.list()->item(i)->text().toStdString() + " | " +
                    e.list()->item(i)->data(Qt::UserRole + 1).toString().toStdString());
    return out;
  }
  std::string text(PresetsEditor& e, const char* name) {
    QLabel* l = e.label(name);
    return l && l->isVisible() ? l->text().toStdString() : "(hidden)";
  }
  // Requests whose method is `method` and whose target starts with `target`.
  size_t count(const std::string& method, const std::string& target) {
    size_t n = 0;
    for (const auto& r : core.requests()) n += r.method == method && r.target.rfind(target, 0) == 0;
    return n;
  }
  bool saved(const std::string& body) {
    return pump([&] {
      for (const auto& r : core.requests("/presets"))
        if (r.method == "POST" && r.body == body) return true;
      return false;
    });
  }

  test::FakeCoreApi core;
  Model model{HttpClient(core.port)};
};

TEST_F(EditorTest, ListRowsSelectionAndViewing) {
  // Before any list: nothing listed, nothing selected, the hint in the pane.
  {
    auto e = open();
    EXPECT_TRUE(rows(*e).empty());
    EXPECT_FALSE(e->selected());
    EXPECT_EQ(text(*e, "empty"), "Choose a track on the left, or load one into a deck in Serato.");
    // Rows that arrive later select nothing by themselves.
    poll();
    EXPECT_EQ(rows(*e).size(), 2u);
    EXPECT_FALSE(e->selected());
  }
  // Shown with a list: the first row is selected; a deck row, then the stored presets.
  auto e = open();
  EXPECT_EQ(rows(*e), (std::vector<std::string>{"Loaded Song | DECK 1 \u00B7 Art",
                                                 "Stored | 3 notes \u00B7 cue 3"}));
  EXPECT_EQ(e->selected(), "/m/Loaded.mp3");
  EXPECT_EQ(e->list()->currentRow(), 0);
  EXPECT_EQ(text(*e, "title"), "Loaded Song");
  EXPECT_EQ(text(*e, "key"), "Key Am");
  EXPECT_EQ(text(*e, "deck"), "Loaded in DECK 1");
  EXPECT_EQ(text(*e, "viewing"), "Click Edit to change notes, the hot cue or its note.");
  EXPECT_EQ(e->piano()->selection(), (std::set<int>{1}));
  EXPECT_EQ(e->piano()->piano().root, 9);  // the stored cue note names the keys
  EXPECT_FALSE(e->cueButton(0)->isEnabled());

  // Clicking the other row: its stored values; the preset's key, no deck.
  e->list()->setCurrentRow(1);
  EXPECT_EQ(e->selected(), "/m/Stored.flac");
  EXPECT_EQ(text(*e, "key"), "Key 5A");
  EXPECT_EQ(text(*e, "deck"), "(hidden)");
  EXPECT_EQ(e->piano()->selection(), (std::set<int>{-5, 0, 7}));
  EXPECT_FALSE(e->piano()->piano().root);
  EXPECT_TRUE(e->cueButton(2)->styleSheet().contains("rgba(0,0,204,1)"));
  EXPECT_TRUE(e->cueButton(0)->styleSheet().contains("rgba(204,0,0,0.3)"));

  // The selected track leaves the list: it stays selected, titled by its file name, no row lit.
  core.route("/presets", 200, R"({"presets":[],"decks":[{"file":"/m/Loaded.mp3","title":"L","artist":"","key":""}]})");
  poll();
  EXPECT_EQ(e->selected(), "/m/Stored.flac");
  EXPECT_EQ(text(*e, "title"), "Stored");
  EXPECT_EQ(e->list()->currentRow(), -1);
  EXPECT_EQ(text(*e, "viewing"), "No preset for this track yet.");
  auto* fx = static_cast<QGraphicsOpacityEffect*>(e->piano()->graphicsEffect());
  EXPECT_DOUBLE_EQ(fx->opacity(), 0.5);
  EXPECT_TRUE(e->cueButton(0)->styleSheet().contains("rgba(204,0,0,1)"));  // slot 1 shown
  EXPECT_TRUE(e->piano()->selection().empty());
}

// The rows read the model's list where it is; a poll with an equal reply changes nothing, a
// new reply gives rows of the new list.
TEST_F(EditorTest, RowsReadTheModelsListInPlace) {
  poll();
  auto e = open();
  const PresetList* list = &*model.presetList();
  ASSERT_EQ(e->items().size(), 2u);
  EXPECT_EQ(e->items()[0].file.data(), list->decks[0].file.data());
  EXPECT_EQ(e->items()[0].title.data(), list->decks[0].title.data());
  EXPECT_EQ(e->items()[1].file.data(), list->presets[0].file.data());
  QListWidgetItem* first = e->list()->item(0);
  poll();
  EXPECT_EQ(&*model.presetList(), list);
  EXPECT_EQ(e->items()[1].file.data(), list->presets[0].file.data());
  EXPECT_EQ(e->list()->item(0), first);

  core.route("/presets", 200, R"({"presets":[
    {"file":"/m/Stored.flac","k":[-5,0,7],"c":2,"key":"5A","n":null},
    {"file":"/m/New.mp3","k":[2],"c":1,"key":"","n":null}],
    "decks":[{"file":"/m/Loaded.mp3","title":"Loaded Song","artist":"Art","key":"Am"}]})");
  poll();
  list = &*model.presetList();
  ASSERT_EQ(rows(*e), (std::vector<std::string>{"Loaded Song | DECK 1 \u00B7 Art",
                                                 "Stored | 3 notes \u00B7 cue 3",
                                                 "New | 1 notes \u00B7 cue 2"}));
  EXPECT_EQ(e->items()[2].file.data(), list->presets[1].file.data());
  EXPECT_EQ(e->selected(), "/m/Loaded.mp3");
  EXPECT_EQ(e->list()->currentRow(), 0);
}

TEST_F(EditorTest, EditPlaysTheDeckAndSaves) {
  MidiReader reader;
  ASSERT_TRUE(reader.client);
  poll();
  auto e = open();
  ASSERT_EQ(e->selected(), "/m/Loaded.mp3");
  EXPECT_EQ(reader.count(MidiOut::NAME), 0u);

  // A press while viewing changes nothing.
  press(*e, 3);
  release(*e);
  EXPECT_EQ(e->piano()->selection(), (std::set<int>{1}));

  click(e->button("Edit"));
  EXPECT_TRUE(e->editing());
  EXPECT_EQ(e->keys(), (std::set<int>{1}));
  EXPECT_EQ(e->cueNote(), 9);
  EXPECT_FALSE(e->list()->isEnabled());
  EXPECT_EQ(reader.count(MidiOut::NAME), 1u);  // Edit made the source
  ASSERT_TRUE(reader.connect(MidiOut::NAME));
  EXPECT_EQ(text(*e, "plays"), "Keys play the deck in Serato");

  click(e->cueButton(2));  // hot cue 3
  press(*e, 3);
  EXPECT_EQ(reader.take(9), (Bytes{0x9D, 0x74, 0x7F, 0x9D, 0x74, 0x00, 0x9D, 0x26, 0x7F}));
  release(*e);
  EXPECT_EQ(reader.take(3), (Bytes{0x9D, 0x26, 0x00}));
  press(*e, 1);  // a second press on a chosen key takes it away
  release(*e);
  reader.take(12);
  EXPECT_EQ(e->keys(), (std::set<int>{3}));

  // Save: the body, the message, viewing again, the source gone.
  core.route("/presets", 200, R"({"presets":[{"file":"/m/Loaded.mp3","k":[3],"c":2,"key":"","n":9}],
    "decks":[{"file":"/m/Loaded.mp3","title":"Loaded Song","artist":"Art","key":"Am"}]})");
  click(e->button("Save"));
  ASSERT_TRUE(saved(R"({"file":"/m/Loaded.mp3","k":[3],"c":2,"n":9})"));
  ASSERT_TRUE(pump([&] { return !e->editing(); }));
  EXPECT_EQ(e->note(), "Saved. If this track is in a deck, the phone already has it.");
  EXPECT_EQ(text(*e, "note"), "Saved. If this track is in a deck, the phone already has it.");
  EXPECT_EQ(reader.count(MidiOut::NAME), 0u);
  EXPECT_EQ(e->piano()->selection(), (std::set<int>{3}));
  EXPECT_TRUE(e->list()->isEnabled());

  // Escape mid-press: the hot cue is let go before the source goes; a second Edit, same client.
  auto client = e->midi().client();
  click(e->button("Edit"));
  ASSERT_TRUE(reader.connect(MidiOut::NAME));
  press(*e, 0);
  EXPECT_EQ(reader.take(9).size(), 9u);
  key(*e, Qt::Key_Escape);
  EXPECT_TRUE(pump([&] { return !e->editing(); }));  // a shortcut clicks its button animated
  EXPECT_EQ(reader.take(3), (Bytes{0x9D, 0x26, 0x00}));
  EXPECT_EQ(reader.count(MidiOut::NAME), 0u);
  EXPECT_EQ(e->midi().client(), client);
  EXPECT_EQ(count("POST", "/presets"), 1u);  // Cancel sent nothing
}

TEST_F(EditorTest, FailedSaveKeepsTheEditsAndDeleteSendsNoKeys) {
  poll();
  auto e = open();
  e->list()->setCurrentRow(1);  // /m/Stored.flac: no deck, no MIDI
  click(e->button("Edit"));
  EXPECT_EQ(text(*e, "plays"), "Load this track into a deck to hear it");
  press(*e, 12);
  release(*e);
  EXPECT_EQ(e->keys(), (std::set<int>{-5, 0, 7, 12}));
  EXPECT_FALSE(e->midi().client());  // no deck: no source made

  // Saving fails; the list the app polls meanwhile still holds the stored preset.
  core.route("/presets", [](const test::FakeCoreApi::Request& r) {
    return r.method == "POST" ? test::FakeCoreApi::Answer{400, "{}"}
                              : test::FakeCoreApi::Answer{200, PRESETS};
  });
  key(*e, Qt::Key_S, Qt::ControlModifier);
  ASSERT_TRUE(saved(R"({"file":"/m/Stored.flac","k":[-5,0,7,12],"c":2,"n":null})"));
  ASSERT_TRUE(pump([&] { return e->note().has_value(); }));
  EXPECT_EQ(e->note(), "Could not reach the helper.");
  EXPECT_TRUE(e->editing());
  EXPECT_EQ(e->keys(), (std::set<int>{-5, 0, 7, 12}));
  EXPECT_EQ(e->cue(), 2);

  // Clear Notes disables Save and itself; Delete sends "k": [].
  click(e->button("Clear Notes"));
  EXPECT_FALSE(e->button("Save")->isEnabled());
  EXPECT_FALSE(e->button("Clear Notes")->isEnabled());
  core.route("/presets", 200, R"({"presets":[],"decks":[]})");
  click(e->button("Delete Preset"));
  ASSERT_TRUE(saved(R"({"file":"/m/Stored.flac","k":[],"c":2,"n":null})"));
  ASSERT_TRUE(pump([&] { return !e->editing(); }));
  EXPECT_EQ(e->note(), "Preset deleted.");
  // The message stays when another track is chosen.
  e->select("/m/Other.mp3");
  EXPECT_EQ(e->note(), "Preset deleted.");
}

TEST_F(EditorTest, DecksBeyondTheSecondAndOutsideTheTable) {
  MidiReader reader;
  ASSERT_TRUE(reader.client);
  std::string decks;
  for (int i = 0; i < 8; ++i)
    decks += std::string(i ? "," : "") + R"({"file":")" + (i == 2 ? "/m/three.mp3" : i == 7 ? "/m/eight.mp3" : "") +
             R"(","title":"","artist":"","key":""})";
  core.route("/presets", 200, R"({"presets":[],"decks":[)" + decks + "]}");
  poll();
  auto e = open();
  EXPECT_EQ(rows(*e), (std::vector<std::string>{"three | DECK 3", "eight | DECK 8"}));
  click(e->button("Edit"));
  ASSERT_TRUE(reader.connect(MidiOut::NAME));
  press(*e, -1);
  EXPECT_EQ(reader.take(9), (Bytes{0x9A, 112, 0x7F, 0x9A, 112, 0x00, 0x9A, 36, 0x7F}));
  release(*e);
  EXPECT_EQ(reader.take(3), (Bytes{0x9A, 36, 0x00}));
  click(e->button("Cancel"));

  // Deck 8 has no channel: no source, nothing sent, the key still toggles.
  e->list()->setCurrentRow(1);
  click(e->button("Edit"));
  EXPECT_EQ(reader.count(MidiOut::NAME), 0u);
  press(*e, 4);
  release(*e);
  EXPECT_EQ(e->keys(), (std::set<int>{4}));
  EXPECT_EQ(reader.take(1, 200ms), Bytes{});
}

TEST_F(EditorTest, AddedTracksSortByCodePointAndGetTheirKey) {
  std::vector<QString> chosen{QString::fromUtf8("/m/\U0001F600.mp3"), QString::fromUtf8("/m/\uFF5E.mp3"),
                              "/m/Stored.flac"};
  size_t next = 0;
  core.route("/presets", 200, R"({"presets":[
    {"file":"/m/Stored.flac","k":[1],"c":0,"key":"","n":null},
    {"file":"/m/A.mp3","k":[1,2],"c":1,"key":"","n":null}],"decks":[]})");
  poll();
  auto e = open([&](QWidget*) -> std::optional<QString> {
    if (next >= chosen.size()) return std::nullopt;
    return chosen[next++];
  });
  for (int i = 0; i < 3; ++i) click(e->button("Add Track\u2026"));
  EXPECT_EQ(e->selected(), "/m/Stored.flac");
  ASSERT_TRUE(pump([&] { return count("GET", "/key") == 3 && e->extra().at("/m/Stored.flac") == "8B"; }));
  EXPECT_EQ(count("GET", "/key?file=%2Fm%2FStored%2Eflac"), 1u);
  // Added ones first, by code point (U+FF5E before U+1F600 although UTF-16 says otherwise),
  // the stored one among them with its preset's subtitle; then the other presets.
  EXPECT_EQ(rows(*e), (std::vector<std::string>{"Stored | 1 notes \u00B7 cue 1",
                                                 "\uFF5E | No preset",
                                                 "\U0001F600 | No preset",
                                                 "A | 2 notes \u00B7 cue 2"}));
  EXPECT_EQ(text(*e, "key"), "Key 8B");
  click(e->button("Add Track\u2026"));  // cancelled panel: nothing changes
  EXPECT_EQ(e->extra().size(), 3u);

  // Back to the section: a new view, the added tracks gone, the first row selected.
  e.reset();
  auto again = open();
  EXPECT_EQ(rows(*again), (std::vector<std::string>{"Stored | 1 notes \u00B7 cue 1",
                                                     "A | 2 notes \u00B7 cue 2"}));
  EXPECT_EQ(again->selected(), "/m/Stored.flac");
}

TEST_F(EditorTest, NoteToolsAndDetection) {
  poll();
  auto e = open();  // /m/Loaded.mp3, key Am, stored note A
  click(e->button("Edit"));
  QCheckBox* inKey = e->inKeySwitch();
  EXPECT_TRUE(inKey->isEnabled());
  EXPECT_EQ(e->focus(), "melody");
  EXPECT_TRUE(e->focusButton("melody")->isChecked());

  // "In key only" greys out notes outside A minor (root A: key +1 is A♯).
  click(inKey);
  EXPECT_TRUE(e->inKey());
  press(*e, 1);
  release(*e);
  EXPECT_EQ(e->keys(), (std::set<int>{1}));  // disabled: the press did nothing
  // Clicking the chosen note clears it and the filter; no note disables the switch.
  QTest::mouseClick(e->noteButton(9), Qt::LeftButton);
  EXPECT_EQ(e->cueNote(), std::nullopt);
  EXPECT_FALSE(e->inKey());
  EXPECT_FALSE(inKey->isEnabled());
  EXPECT_EQ(e->piano()->piano().label(3), "+3");
  QTest::mouseClick(e->noteButton(2), Qt::LeftButton);
  EXPECT_EQ(e->cueNote(), 2);
  EXPECT_EQ(e->piano()->piano().label(0), "D");
  click(e->button("No note"));
  EXPECT_EQ(e->cueNote(), std::nullopt);

  // Detection: the Part's reply on the buttons.
  core.route("/detect", 200,
             R"({"note":9,"top":[{"note":9,"p":0.62},{"note":4,"p":0.21},{"note":2,"p":0.17}]})");
  click(e->focusButton("bass"));
  click(e->button("Detect"));
  EXPECT_EQ(e->detectState(), "Listening\u2026");
  ASSERT_TRUE(pump([&] { return !e->suggested().empty(); }));
  EXPECT_EQ(count("GET", "/detect?file=%2Fm%2FLoaded%2Emp3&cue=0&focus=bass"), 1u);
  EXPECT_EQ(e->detectState(), std::nullopt);
  EXPECT_TRUE(e->button("Detect"));
  const QColor orange(255, 149, 0);
  for (int n = 0; n < 12; ++n) {
    NoteButton* b = e->noteButton(n);
    SCOPED_TRACE(n);
    QColor want = orange;
    if (n == 9) want.setAlphaF(0.9f);
    else if (n == 4 || n == 2) want.setAlphaF(0.5f);
    else want = QColor();
    if (want.isValid()) {
      EXPECT_EQ(b->fill(), want);
      EXPECT_EQ(b->textColor(), QColor(Qt::white));
    } else {
      EXPECT_NEAR(b->fill().alphaF(), 0.08, 0.01);
    }
  }
  EXPECT_EQ(e->noteButton(9)->percent(), "62%");
  EXPECT_EQ(e->noteButton(4)->percent(), "21%");
  EXPECT_EQ(e->noteButton(2)->percent(), "17%");
  EXPECT_EQ(e->noteButton(0)->percent(), std::nullopt);
  EXPECT_EQ(e->cueNote(), std::nullopt);  // nothing chosen by it
  // The chosen note that is also suggested: the accent, with the percentage.
  QTest::mouseClick(e->noteButton(4), Qt::LeftButton);
  EXPECT_EQ(e->noteButton(4)->fill(), toQColor(slotColor(0)));
  EXPECT_EQ(e->noteButton(4)->percent(), "21%");

  // Another hot cue clears the suggestions; an answer for the old one arriving late is dropped.
  core.route("/detect", {200, R"({"top":[{"note":1,"p":0.5}]})", 300});
  click(e->button("Detect"));
  click(e->cueButton(5));
  EXPECT_TRUE(e->suggested().empty());
  EXPECT_EQ(e->detectState(), std::nullopt);
  pump([] { return false; }, 600ms);
  EXPECT_TRUE(e->suggested().empty());

  // No cue position: the button says so.
  core.route("/detect", 200, R"({"note":null,"top":[],"reason":"no-cue"})");
  click(e->button("Detect"));
  ASSERT_TRUE(pump([&] { return e->detectState() == "No cue position"; }));
  EXPECT_TRUE(e->button("No cue position"));
}

TEST_F(EditorTest, ASaveOrDeleteTheCoreDoesNotKeepIsSaidAndEditingGoesOn) {
  poll();
  auto e = open();
  e->list()->setCurrentRow(1);
  ASSERT_EQ(e->selected(), "/m/Stored.flac");
  // The core answers the POST but keeps nothing; its list still holds the stored preset.
  core.refuse("/presets", "No space left on device");
  click(e->button("Edit"));
  press(*e, 12);
  release(*e);
  key(*e, Qt::Key_S, Qt::ControlModifier);
  ASSERT_TRUE(saved(R"({"file":"/m/Stored.flac","k":[-5,0,7,12],"c":2,"n":null})"));
  ASSERT_TRUE(pump([&] { return e->note().has_value(); }));
  EXPECT_EQ(text(*e, "note"), "Not saved: No space left on device");
  EXPECT_TRUE(e->editing());
  EXPECT_EQ(e->keys(), (std::set<int>{-5, 0, 7, 12}));
  EXPECT_EQ(rows(*e)[1], "Stored | 3 notes \u00B7 cue 3");

  click(e->button("Delete Preset"));
  ASSERT_TRUE(saved(R"({"file":"/m/Stored.flac","k":[],"c":2,"n":null})"));
  ASSERT_TRUE(pump([&] { return e->note() == "Not deleted: No space left on device"; }));
  EXPECT_EQ(text(*e, "note"), "Not deleted: No space left on device");
  EXPECT_TRUE(e->editing());
  EXPECT_EQ(rows(*e)[1], "Stored | 3 notes \u00B7 cue 3");
}

}  // namespace
}  // namespace marovek::app

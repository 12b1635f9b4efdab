#include "tools/app/controllers/LearnEditor.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest/QTest>
#include <algorithm>

#include "tests/tools/app/controllers/LearnFixture.h"

namespace marovek::app::test {
namespace {

class LearnEditorTest : public LearnTest {
 protected:
  const ControllerFn& fn(const std::string& id) { return *store.function(id); }
  // One poll of the editor: 150 ms on, the request and its reply.
  void poll(LearnEditor& view) { turn(LearnEditor::PAUSE, view.poll); }
};

TEST_F(LearnEditorTest, TouchesBindByKindAndPrimedEventsStayUnbound) {
  load();
  touch({{0x90, 36, 100}});  // held by the core before the sheet opened
  int doneCalls = 0;
  LearnEditor editor(store, "Dev", [&] { ++doneCalls; });
  editor.show();
  ASSERT_TRUE(until([&] { return editor.seen == 1 && count("/controllers/learn") == 1; }));
  EXPECT_EQ(targets("/controllers/learn"), std::vector<std::string>{"/controllers/learn?name=Dev"});
  EXPECT_EQ(editor.instructionLabel->text().toStdString(),
            "Click Learn next to a function, then press the button, pad, key or knob on the "
            "controller.");

  struct Step {
    std::optional<std::string> wait;  // Learn clicked before the touches
    std::vector<std::vector<int64_t>> touches;
    std::string last;
    std::optional<std::string> waitingAfter;
    BindTable bind;
    std::optional<int> keys;
  };
  using M = BindTable;
  const std::vector<Step> steps = {
      // Releases and short messages touch nothing but still count as seen.
      {"grid:0", {{0x80, 36, 64}, {0x90, 36, 0}, {0xC0, 5}}, "", "grid:0", {}, std::nullopt},
      // A knob waits for a control change; a CC of value 0 counts.
      {"fxDepth:0:0", {{0x91, 40, 100}}, "n:2:40", "fxDepth:0:0", {}, std::nullopt},
      {std::nullopt, {{0xB0, 7, 0}}, "c:1:7", std::nullopt, M{{"c:1:7", "fxDepth:0:0"}},
       std::nullopt},
      // The keyboard waits for a note and takes only its channel.
      {"keys", {{0xB2, 1, 5}}, "c:3:1", "keys", M{{"c:1:7", "fxDepth:0:0"}}, std::nullopt},
      {std::nullopt, {{0x94, 60, 90}}, "n:5:60", std::nullopt, M{{"c:1:7", "fxDepth:0:0"}}, 5},
      // Several touches in one reply: the first accepted binds, the last shows.
      {"grid:0", {{0x99, 36, 100}, {0x99, 37, 100}, {0x89, 37, 0}}, "n:10:37", std::nullopt,
       M{{"c:1:7", "fxDepth:0:0"}, {"n:10:36", "grid:0"}}, 5},
      // A control bound elsewhere moves.
      {"play:0", {{0x99, 36, 1}}, "n:10:36", std::nullopt,
       M{{"c:1:7", "fxDepth:0:0"}, {"n:10:36", "play:0"}}, 5},
  };
  int64_t sent = 1;
  for (size_t k = 0; k < steps.size(); ++k) {
    const Step& s = steps[k];
    if (s.wait) editor.toggle(fn(*s.wait));
    touch(s.touches);
    sent += static_cast<int64_t>(s.touches.size());
    poll(editor);
    EXPECT_TRUE(until([&] { return editor.seen == sent; })) << k;
    EXPECT_EQ(editor.last, s.last) << k;
    EXPECT_EQ(editor.waiting, s.waitingAfter) << k;
    ControllerMap m = editor.map();
    EXPECT_EQ(m.bind, s.bind) << k;
    EXPECT_EQ(m.keys ? std::optional<int>(m.keys->ch) : std::nullopt, s.keys) << k;
  }
  EXPECT_EQ(editor.lastLabel->text().toStdString(), "Last touched: Note 36 \u00B7 ch 10");
  EXPECT_EQ(editor.bindings(fn("keys")), std::vector<std::string>{"Keys \u00B7 ch 5"});
  EXPECT_EQ(editor.bindings(fn("play:0")), std::vector<std::string>{"Note 36 \u00B7 ch 10"});
  EXPECT_TRUE(editor.bindings(fn("grid:0")).empty());
  ASSERT_TRUE(until([&] { return maps().size() == 4; }));
  // Saves are not awaited: they may reach the core in any order.
  auto bodies = maps();
  EXPECT_NE(std::find(bodies.begin(), bodies.end(),
                      R"({"bind":{"c:1:7":"fxDepth:0:0","n:10:36":"play:0"},"keys":{"ch":5}})"),
            bodies.end());

  // Clicking "Waiting…" cancels the wait without binding.
  editor.toggle(fn("grid:0"));
  EXPECT_EQ(editor.instructionLabel->text().toStdString(),
            "Now touch a control on Dev for \u201cPad 1 (1 = bottom left)\u201d\u2026");
  editor.toggle(fn("grid:0"));
  touch({{0x90, 1, 1}});
  poll(editor);
  EXPECT_TRUE(until([&] { return editor.seen == sent + 1; }));
  EXPECT_EQ(editor.map().bind.size(), 2u);

  // Return is Done.
  QTest::keyClick(editor.search, Qt::Key_Return);
  EXPECT_EQ(doneCalls, 1);
}

TEST_F(LearnEditorTest, ClosingStopsThePollAndTheLearning) {
  load(R"({"Dev":{"bind":{"c:13:1":"play:0"}}})");
  {
    LearnEditor editor(store, "Dev", [] {});
    editor.show();
    poll(editor);
    ASSERT_TRUE(until([&] { return count("/controllers/learn") == 1; }));
    // A binding on a channel Serato listens to is flagged.
    EXPECT_TRUE(editor.risky(fn("play:0")));
    EXPECT_NE(editor.list->findChild<QLabel*>("risky"), nullptr);
    // The only binding of a device without keys: the map goes.
    editor.unbind(fn("play:0"));
    EXPECT_EQ(store.maps().count("Dev"), 0u);
    editor.hide();
    ASSERT_TRUE(until([&] { return count("/controllers/learn") == 2; }));
    expectSilent("/controllers/events");
  }
  EXPECT_EQ(targets("/controllers/learn"),
            (std::vector<std::string>{"/controllers/learn?name=Dev", "/controllers/learn?name="}));
  ASSERT_TRUE(until([&] { return maps().size() == 1; }));
  EXPECT_EQ(maps(), std::vector<std::string>{""});
}

TEST_F(LearnEditorTest, FilterAndRows) {
  load(R"({"Dev":{"bind":{"n:1:2":"play:0","c:1:10":"play:0"},"keys":{"ch":3}}})", "[]");
  LearnEditor editor(store, "Dev", [] {});
  auto groups = [&] {
    std::vector<std::string> out;
    for (const auto& [g, fns] : editor.sections()) {
      out.push_back(g);
      for (const auto* f : fns) out.push_back(" " + f->id);
    }
    return out;
  };
  using V = std::vector<std::string>;
  const std::vector<std::pair<std::string, V>> cases = {
      {"", V{"DECK 1 \u2014 transport", " play:0", "FX1", " fxDepth:0:0", "General", " keys",
             "Pads like the screen", " grid:0"}},
      {"deck 1", V{"DECK 1 \u2014 transport", " play:0"}},  // a group name passes its functions
      {"EFFECT", V{"FX1", " fxDepth:0:0"}},
      {"zozuv", V{"General", " keys"}},
      {" pad", V{}},  // not trimmed
      {"zzz", V{}},
  };
  for (const auto& [filter, want] : cases) {
    editor.search->setText(QString::fromStdString(filter));
    EXPECT_EQ(groups(), want) << filter;
  }
  editor.search->clear();
  // Bindings sorted as text, the keyboard as its channel.
  EXPECT_EQ(editor.bindings(fn("play:0")),
            (V{"CC 10 \u00B7 ch 1", "Note 2 \u00B7 ch 1"}));
  EXPECT_EQ(editor.bindings(fn("keys")), V{"Keys \u00B7 ch 3"});
  EXPECT_FALSE(editor.risky(fn("play:0")));  // no channel list: the first kept
  editor.unbind(fn("keys"));
  EXPECT_EQ(store.maps().at("Dev").keys, std::nullopt);
  EXPECT_EQ(store.maps().at("Dev").bind.size(), 2u);
}

TEST_F(LearnEditorTest, ATouchTheCoreDoesNotKeepIsSaidAndTakenBack) {
  load(R"({"Dev":{"bind":{"c:1:7":"fxDepth:0:0"}}})");
  api.refuse("/controllers/map", "No space left on device");
  LearnEditor editor(store, "Dev", [] {});
  editor.show();
  ASSERT_TRUE(settled(editor.poll));
  auto shownBinding = [&](const char* id) {
    auto* row = editor.list->findChild<QWidget*>(id);
    auto* text = row ? row->findChild<QLabel*>("bindings") : nullptr;
    return text ? text->text().toStdString() : std::string("-");
  };
  EXPECT_FALSE(editor.failureLabel->isVisibleTo(&editor));

  // A pad bound to PLAY: the row shows it at once, then the core refuses it.
  editor.toggle(fn("play:0"));
  touch({{0x90, 36, 100}});
  poll(editor);
  ASSERT_TRUE(until([&] { return editor.failure.has_value(); }));
  EXPECT_EQ(editor.failureLabel->text().toStdString(), "Not saved: No space left on device");
  EXPECT_TRUE(editor.failureLabel->isVisibleTo(&editor));
  EXPECT_EQ(editor.map(), (ControllerMap{{{"c:1:7", "fxDepth:0:0"}}, std::nullopt}));
  EXPECT_EQ(shownBinding("play:0"), "");
  // Removing the only binding, refused too: it stays.
  editor.unbind(fn("fxDepth:0:0"));
  ASSERT_TRUE(until([&] { return maps().size() == 2; }));
  ASSERT_TRUE(until([&] { return store.maps().count("Dev") == 1; }));
  EXPECT_EQ(shownBinding("fxDepth:0:0"), "CC 7 \u00B7 ch 1");

  // Once the core keeps a touch again, the line goes.
  api.accept("/controllers/map");
  editor.toggle(fn("play:0"));
  touch({{0x90, 37, 100}});
  poll(editor);
  ASSERT_TRUE(until([&] { return maps().size() == 3 && !editor.failure; }));
  EXPECT_FALSE(editor.failureLabel->isVisibleTo(&editor));
  EXPECT_EQ(shownBinding("play:0"), "Note 37 \u00B7 ch 1");
}

}  // namespace
}  // namespace marovek::app::test

// Fontconfig keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

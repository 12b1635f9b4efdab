// The learn editor, the set-up wizard and the EQ wizard against the real core. The Bridge is the
// test child: it reports the MIDI inputs, and replays a controller's messages as learn lines
// whenever the development routes POST /midi and POST /phoneknob reach it. EQ knobs are turned
// on a MIDI source of the test's own on the JACK server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QFont>
#include <filesystem>

#include "platform/Queue.h"
#include "shared/JS.h"
#include "tests/tools/core/program/CoreRun.h"
#include "tests/tools/core/usb/FakePhone.h"
#include "tests/tools/core/wifi/FakeChildren.h"
#include "tools/app/ControllerStore.h"
#include "tools/app/controllers/EqSection.h"
#include "tools/app/controllers/LearnEditor.h"
#include "tools/app/controllers/SetupWizard.h"

namespace marovek::app {
namespace {

using namespace std::chrono_literals;
using test::api;

QApplication& qapp() {
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "controllers_e2e";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

// A learn line of the Bridge for each message.
std::string learnLines(const std::string& name, const std::vector<std::vector<int64_t>>& ms) {
  std::string out;
  for (const auto& m : ms) out += JS(JS::Object{{"learn", JS::Array{JS(name), JS::ints(m)}}}).text() + "\n";
  return out;
}

class ControllersE2E : public ::testing::Test {
 protected:
  // Starts the core with a Bridge that reports `inputs` and the two replay rules.
  void start(const std::vector<std::string>& inputs, const std::string& onMidi,
             const std::string& onKnob = "") {
    qapp();
    std::string script = "send " + JS(JS::Object{{"inputs", JS::strings(inputs)}}).text() + "\n";
    script += "on midi raw " + JS(onMidi).text() + "\n";
    if (!onKnob.empty()) script += "on phoneknob raw " + JS(onKnob).text() + "\n";
    kids.script("bridge", 1, script);
    core.start({}, {{"MAROVEK_BRIDGE", kids.wrapper("bridge")}});
    ASSERT_TRUE(test::waitUntil([&] { return core.listensOn(47403); }, 60s)) << core.output();
    ASSERT_TRUE(test::waitUntil(
        [&] {
          auto v = JS::parse(api("GET", "/controllers").second);
          return v && (*v)["inputs"] && (*v)["inputs"]->array() &&
                 (*v)["inputs"]->array()->size() == inputs.size();
        },
        20s))
        << core.output();
    load();
  }
  void load() {
    bool done = false;
    store.load([&] { done = true; });
    ASSERT_TRUE(until([&] { return done; }));
  }
  static bool until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    return Queue::runMainUntil(done, limit);
  }
  // A member of a GET's reply as JSON text; "-" when the GET failed or the member is missing,
  // so a wait on it goes on (and fails at its deadline) instead of reading nothing.
  static std::string member(const std::string& target, const std::string& key) {
    auto v = JS::parse(api("GET", target).second);
    const JS* m = v ? (*v)[key] : nullptr;
    return m ? m->text() : "-";
  }
  // The controller the core learns, as JSON text ("null" when none).
  static std::string learningNow() { return member("/controllers", "learning"); }
  // Until the core learns that controller: what the controller plays before is not its to keep.
  bool learning(const std::string& name) {
    return until([&] { return learningNow() == JS(name).text(); });
  }
  // The core's stored map of a controller as text, or "-".
  std::string storedMap(const std::string& name) {
    auto c = JS::parse(api("GET", "/controllers").second);
    const JS* maps = c ? (*c)["maps"] : nullptr;
    const JS* m = maps ? (*maps)[name] : nullptr;
    return m ? m->text() : "-";
  }
  // Learned events the core holds; none when the GET failed.
  static size_t events() {
    auto v = JS::parse(api("GET", "/controllers/events?since=0").second);
    const JS* e = v ? (*v)["events"] : nullptr;
    return e && e->array() ? e->array()->size() : 0;
  }

  test::FakeChildren kids;
  test::CoreRun core;
  ControllerStore store{HttpClient()};
};

TEST_F(ControllersE2E, TheLearnEditorBindsPadOne) {
  start({"Test Ctl"}, learnLines("Test Ctl", {{144, 36, 100}}));
  EXPECT_EQ(store.inputs(), std::vector<std::string>{"Test Ctl"});
  ASSERT_GT(store.functions().size(), 16u);

  // A message the core holds before the editor opens stays unbound.
  store.learn("Test Ctl");
  ASSERT_TRUE(learning("Test Ctl"));
  ASSERT_EQ(api("POST", "/midi", "903664").first, 200);
  ASSERT_TRUE(until([&] { return events() == 1; }));

  LearnEditor editor(store, "Test Ctl", [] {});
  editor.show();
  ASSERT_TRUE(until([&] { return editor.poll.completed() >= 1; }));  // primed
  EXPECT_EQ(editor.seen, 1);
  EXPECT_TRUE(store.maps().empty());
  editor.toggle(*store.function("grid:0"));
  ASSERT_EQ(api("POST", "/midi", "903664").first, 200);
  ASSERT_TRUE(until([&] { return !editor.waiting; })) << core.output();
  EXPECT_EQ(editor.last, "n:1:36");
  ASSERT_TRUE(until([&] { return storedMap("Test Ctl") != "-"; }));
  EXPECT_EQ(storedMap("Test Ctl"), R"({"bind":{"n:1:36":"grid:0"}})");
  EXPECT_NE(test::slurp(core.dir.path + "/support/controller-maps.json").find("\"n:1:36\": \"grid:0\""),
            std::string::npos);
  bool maps = false;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        for (const auto& l : kids.record("bridge", 1))
          maps |= l.find("\"maps\"") != std::string::npos &&
                  l.find("\"n:1:36\":{\"k\":\"grid\",\"g\":0}") != std::string::npos;
        return maps;
      },
      10s))
      << kids.runs("bridge") << " runs; " << kids.record("bridge", 1).size() << " lines; "
      << (kids.record("bridge", 1).empty() ? "" : kids.record("bridge", 1).back());

  // Done: the sheet goes and the core stops learning.
  editor.hide();
  ASSERT_TRUE(until([&] { return learningNow() == "null"; }));
}

TEST_F(ControllersE2E, TheWizardBindsPadsKeysAndKnobs) {
  const std::string big = "Pads & Keys + \u00ABX\u00BB", small = "Eight";
  std::vector<std::vector<int64_t>> pads, smallPads, knobs{{0x94, 60, 90}};
  for (int i = 0; i < 20; ++i) pads.push_back({0x90, 36 + i, 100});
  for (int i = 0; i < 8; ++i) smallPads.push_back({0x99, 40 + i, 100});
  for (int i = 0; i < 15; ++i) knobs.push_back({0xB0, 20 + i, 64});
  // The core keeps only the lines of the controller it learns.
  start({big, small}, learnLines(big, pads) + learnLines(small, smallPads), learnLines(big, knobs));

  bool done = false;
  {
    SetupWizard w(store, big, [&] { done = true; });
    w.show();
    ASSERT_TRUE(until([&] { return w.poll.completed() >= 1; }));
    ASSERT_TRUE(learning(big));
    ASSERT_EQ(api("POST", "/midi", "903664").first, 200);
    ASSERT_TRUE(until([&] { return w.pads.size() == 20; })) << core.output();
    w.next();
    ASSERT_EQ(api("POST", "/phoneknob", "1").first, 200);
    ASSERT_TRUE(until([&] { return w.keysCh == 5; }));
    Queue::runMainFor(300ms);
    w.next();
    ASSERT_EQ(api("POST", "/phoneknob", "1").first, 200);
    ASSERT_TRUE(until([&] { return w.knobs.size() == 15; }));
    w.next();
    w.next();  // Save
    // The sheet closes once the core has kept the map.
    EXPECT_TRUE(until([&] { return done; }));
  }
  // The sheet gone, the core stops learning; a person opens the next one well after that.
  ASSERT_TRUE(until([&] { return learningNow() == "null"; }));
  ControllerMap want;
  for (int i = 0; i < 16; ++i) want.bind["n:1:" + std::to_string(36 + i)] = "grid:" + std::to_string(i);
  for (size_t i = 0; i < 14; ++i)
    want.bind["c:1:" + std::to_string(20 + i)] = SetupWizard::KNOB_FUNCTIONS()[i];
  want.keys = ControllerMap::Keys{5};
  ASSERT_TRUE(until([&] { return storedMap(big) != "-"; }));
  auto stored = JS::parse(storedMap(big));
  ASSERT_TRUE(stored);
  ControllerMap got;
  ASSERT_TRUE(decodeValue(*stored, got));
  EXPECT_EQ(got, want);

  // Eight pads: role DECK 1 for that controller only; names stored exactly.
  {
    SetupWizard w(store, small, [] {});
    w.show();
    ASSERT_TRUE(until([&] { return w.poll.completed() >= 1; }));
    ASSERT_TRUE(learning(small));
    ASSERT_EQ(api("POST", "/midi", "903664").first, 200);
    ASSERT_TRUE(until([&] { return w.pads.size() == 8; })) << core.output();
    for (int i = 0; i < 4; ++i) w.next();
  }
  ASSERT_TRUE(until([&] { return storedMap(small) != "-"; }));
  ASSERT_TRUE(until([&] { return member("/controllers", "roles") != "{}"; }));
  EXPECT_EQ(member("/controllers", "roles"), JS(JS::Object{{small, "deck1"}}).text());
  load();
  EXPECT_EQ(store.maps().count(big), 1u);
  EXPECT_EQ(store.maps().at(small).bind.size(), 8u);
  ASSERT_TRUE(until([&] { return learningNow() == "null"; }));
}

// A knob the core learns but cannot save (its eq-maps.json blocked by a folder, which stops
// root too): the wizard stops on that knob with the core's reason, and the core still says so.
TEST_F(ControllersE2E, TheEqWizardStopsOnAKnobTheCoreCannotSave) {
  start({}, "");
  const std::string source = test::unique("EQ box");
  test::FakePhone box(source, test::unique("eq box"));
  ASSERT_TRUE(box.midi) << "no JACK server";
  // The EQ side joins once the MIDI server has answered; it has read its file by then.
  ASSERT_TRUE(until([] { return member("/eq", "learned") == "[]"; }, 60s)) << core.output();
  const std::string file = core.dir.path + "/support/eq-maps.json";
  std::filesystem::create_directories(file + "/in the way");

  EqSection eq{HttpClient()};
  eq.show();
  ASSERT_TRUE(until([&] {
    for (const auto& s : eq.store.sources())
      if (s.name == source) return true;
    return false;
  }));
  eq.startWizard(source);
  // A person turns the knob once the core listens to it for that knob.
  const std::string first = JS(JS::Object{{"source", source}, {"deck", 0}, {"band", 0}}).text();
  ASSERT_TRUE(until([&] { return member("/eq", "learning") == first; })) << core.output();
  for (uint8_t v : {10, 11, 12, 13}) ASSERT_TRUE(box.play({0xB0, 7, v}));
  ASSERT_TRUE(until([&] { return eq.failure.has_value(); }, 30s))
      << "the wizard is at knob " << eq.step << "; " << core.output();
  EXPECT_EQ(*eq.failure, "Not learned: Is a directory");
  EXPECT_FALSE(eq.wizard);
  EXPECT_EQ(eq.step, 0);
  // Nothing learned, and no next knob has cleared the core's word on this one.
  EXPECT_EQ(member("/eq", "learning"), "null");
  EXPECT_EQ(member("/eq", "learned"), "[]");
  EXPECT_EQ(member("/eq", "ok"), "false");
  EXPECT_EQ(member("/eq", "error"), "\"Is a directory\"");
  EXPECT_TRUE(std::filesystem::is_directory(file));
}

}  // namespace
}  // namespace marovek::app

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

/*
 * Checks the panel that shows the helper's state: its rows, deck and device lines, and what its
 * buttons do. A test gives the core a status, builds a Panel on core.observed and reads back the
 * visible rows, texts and buttons; the second constructor argument says whether the panel sits
 * inside the main window. Clicks end in AppActions::shared(), where a test puts recording handlers
 * and later restores the old ones, or in requests, which the core lists in order. Replies come
 * later than the click, so settle or replyHandled stands before checks that depend on them.
 */
#include "tools/app/windows/Panel.h"

#include "tests/tools/app/windows/WindowTest.h"
#include "tools/app/windows/App.h"

namespace marovek::app {
namespace {

using Texts = std::vector<std::string>;

// A /status body: the Serato, iPhone and mapping objects and any further keys.
std::string body(const std::string& serato, const std::string& iphone,
                 const std::string& more = "", const std::string& mapping = R"({"installed":true})") {
  // The text in more is pasted in as ready JSON without a leading comma, which is added here only
  // when there is something to add: "pads":[] ends the body as "presets":0,"pads":[]} and an empty
  // one leaves "presets":0}.
  return R"({"dir":"/r","serato":)" + serato + R"(,"iphone":)" + iphone + R"(,"mapping":)" +
         mapping + R"(,"decks":[],"presets":0)" + (more.empty() ? "" : "," + more) + "}";
}

// Not running and yet paired: the expected row is still Connected, so pairing outranks the running
// flag.
const std::string PAIRED = R"({"running":false,"paired":true})";
const std::string MIDI = R"({"cable":true,"midi":true,"wifi":["p"]})";

// Writes one line per visible row as title=value@level, for example iPhone=Wi-Fi@ok, in the order
// findChildren gives them, so a comparison covers the order and any extra row as well.
std::string rowsOf(Panel& panel) {
  std::string out;
  for (Row* r : panel.findChildren<Row*>()) {
    // isVisible() would be false for every row while the panel itself is not on screen;
    // isVisibleTo asks whether the row would show along with the panel.
    if (!r->isVisibleTo(&panel)) continue;
    const char* level = r->level() == Level::ok ? "ok" : r->level() == Level::wait ? "wait" : "bad";
    out += r->title().toStdString() + "=" + r->value().toStdString() + "@" + level + "\n";
  }
  return out;
}

bool has(const Texts& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// One table of states: what the status section shows for each.
TEST(Panel, RowsForEachState) {
  const std::string NOT_RESPONDING = "Helper=Not responding@bad\n";
  // Some rules are seen only by comparing cases. A cable with MIDI comes before Wi-Fi; a cable
  // without MIDI gives way to it, yet the button to enable MIDI stays. No pads key means no Pad
  // controller row, while an empty pads list gives one that reads Not connected. An alert row
  // needs a nonempty otherRemotes or a true audioStuck.
  struct Case {
    const char* name;
    int code;  // 0: the core does not answer after a good status
    std::string body;
    std::string rows;
    Texts shown, hidden;
  } cases[] = {
      {"no-status", 404, "{}", NOT_RESPONDING,
       {"The background helper is not running. Restart it below.", "[Restart Helper]"},
       {"WI-FI DEVICES", "DECK 1"}},
      {"held-status-unreachable", 0, body(PAIRED, MIDI), NOT_RESPONDING, {}, {"DECK 1"}},
      {"paired-wins", 200, body(PAIRED, MIDI),
       "Serato DJ Pro=Connected@ok\niPhone=USB cable@ok\n"
       "Mapping \u201cKQ iPhone\u201d=Installed@ok\n",
       {}, {"[Enable iPhone MIDI]"}},
      {"connecting-wifi", 200,
       body(R"({"running":true,"paired":false})", R"({"cable":true,"midi":false,"wifi":["p"]})",
            "", R"({"installed":false})"),
       "Serato DJ Pro=Connecting\u2026@wait\niPhone=Wi-Fi@ok\n"
       "Mapping \u201cKQ iPhone\u201d=Installs when Serato quits@wait\n",
       {"[Enable iPhone MIDI]"}, {}},
      {"cable-midi-off", 200,
       body(R"({"running":false,"paired":false})", R"({"cable":true,"midi":false,"wifi":[]})"),
       "Serato DJ Pro=Not running@bad\niPhone=Cable connected, MIDI off@wait\n"
       "Mapping \u201cKQ iPhone\u201d=Installed@ok\n",
       {"[Enable iPhone MIDI]"}, {}},
      {"nothing", 200,
       body(R"({"running":false,"paired":false})", R"({"cable":false,"midi":false,"wifi":[]})",
            R"("pads":[])"),
       "Serato DJ Pro=Not running@bad\niPhone=Not connected@bad\n"
       "Mapping \u201cKQ iPhone\u201d=Installed@ok\nPad controller=Not connected@wait\n",
       {}, {"[Enable iPhone MIDI]"}},
      {"alerts-and-pads", 200,
       body(R"({"running":true,"paired":true,"otherRemotes":["A","<b>B</b>"],"audioStuck":true})",
            MIDI, R"("pads":["Launchpad","MPD"])"),
       "Serato DJ Pro=Connected@ok\nAnother Serato Remote=A, <b>B</b>@bad\n"
       "Serato audio=Stuck@bad\niPhone=USB cable@ok\n"
       "Mapping \u201cKQ iPhone\u201d=Installed@ok\nPad controller=Launchpad, MPD@ok\n",
       {"Two Remote connections can crash Serato. Close the other one, then restart Serato.",
        "Serato's audio is stuck (often after the computer slept). Quit and reopen Serato."},
       {}},
      {"alerts-absent-or-false", 200,
       body(R"({"running":true,"paired":true,"otherRemotes":[],"audioStuck":false})", MIDI),
       "Serato DJ Pro=Connected@ok\niPhone=USB cable@ok\n"
       "Mapping \u201cKQ iPhone\u201d=Installed@ok\n",
       {}, {"Serato audio"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreModel core;
    // The good status comes first so that the model has had one when the core falls silent; the
    // panel must then show only the Not responding row instead of that status's rows.
    if (c.code == 0) {
      core.status(200, c.body);
      core.status(0, "");
    } else {
      core.status(c.code, c.body);
    }
    Panel panel(*core.observed, false);
    EXPECT_EQ(rowsOf(panel), c.rows);
    Texts texts = visibleTexts(&panel);
    for (const auto& t : c.shown) EXPECT_TRUE(has(texts, t)) << t;
    for (const auto& t : c.hidden) EXPECT_FALSE(has(texts, t)) << t;
    EXPECT_TRUE(has(texts, "[Quit]"));
    EXPECT_TRUE(has(texts, "[Open Window\u2026]"));
    keepPicture(&panel, std::string("panel-") + c.name);
  }
}

TEST(Panel, DeckCaptions) {
  struct Case {
    // Parts are joined by a middle dot and left out when there is nothing to say: an empty artist,
    // or a tempo of 0 or below. The tempo has one decimal, so 99.95 reads 100.0 BPM, and a missing
    // waveform adds its own part.
    Status::Deck deck;
    std::string caption;
  } cases[] = {
      {{"T", "", 0, true}, ""},
      {{"T", "A", 128, false}, "A \u00b7 128.0 BPM \u00b7 waveform\u2026"},
      {{"T", "", 99.95, true}, "100.0 BPM"},
      {{"T", "", -1, false}, "waveform\u2026"},
      {{"T", "A", 0, true}, "A"},
  };
  for (const Case& c : cases) EXPECT_EQ(Panel::deckCaption(c.deck), c.caption);

  CoreModel core;
  core.status(200, R"({"dir":"/r","serato":{"running":true,"paired":true},
    "iphone":{"cable":false,"midi":true,"wifi":[]},"mapping":{"installed":true},
    "decks":[{"title":"","artist":"","bpm":0,"waveform":true},
             {"title":"Song","artist":"A","bpm":128,"waveform":false}],"presets":0})");
  Panel panel(*core.observed, true);
  Texts texts = visibleTexts(&panel);
  for (const char* t : {"DECK 1", "Empty", "DECK 2", "Song", "A \u00b7 128.0 BPM \u00b7 waveform\u2026"})
    EXPECT_TRUE(has(texts, t)) << t;
  // Deck headings follow the list: two entries give DECK 1 and DECK 2, and an entry with no title
  // still gets its heading, with Empty as its text.
  EXPECT_FALSE(has(texts, "DECK 3"));
  keepPicture(&panel, "panel-decks");
}

// Has no leading comma because body() adds it. The five entries cover each kind of device line,
// one name holds markup, and only u-req carries the requested key, so the others test its absence.
const char* const DEVICES = R"("devices":[
  {"id":"t-on","name":"Phone A","trusted":true,"online":true,"asked":false},
  {"id":"t-off","name":"<b>x</b>","trusted":true,"online":false,"asked":false},
  {"id":"u-req","name":"Phone C","trusted":false,"online":true,"asked":false,"requested":true},
  {"id":"u-on","name":"Phone D","trusted":false,"online":true,"asked":false},
  {"id":"u-asked","name":"Phone E","trusted":false,"online":false,"asked":true}])";

TEST(Panel, DeviceLinesAndTheirButtons) {
  struct Case {
    // The values are id, name, trusted, online, asked and requested. Trust decides first: a
    // trusted device reads Connected or offline whatever the last two say. Then a request outranks
    // an earlier ask, so asked and requested together read Asks to connect.
    Status::Device device;
    std::string state;
    Level level;
  } cases[] = {
      {{"a", "n", true, true, false, {}}, "Connected", Level::ok},
      {{"a", "n", true, false, true, true}, "Allowed \u00b7 offline", Level::wait},
      {{"a", "n", false, true, true, true}, "Asks to connect \u2014 Allow?", Level::bad},
      {{"a", "n", false, true, true, {}}, "Confirm on the device\u2026", Level::bad},
      {{"a", "n", false, true, false, false}, "Not allowed", Level::bad},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Panel::deviceState(c.device), c.state);
    EXPECT_EQ(Panel::deviceLevel(c.device), c.level);
  }

  CoreModel core;
  core.status(200, body(PAIRED, MIDI, DEVICES));
  Panel panel(*core.observed, false);
  Texts texts = visibleTexts(&panel);
  Texts expected = {"WI-FI DEVICES", "Phone A", "Connected", "[Remove]", "<b>x</b>",
                    "Allowed \u00b7 offline", "[Remove]", "Phone C",
                    "Asks to connect \u2014 Allow?", "[Allow]", "Phone D", "Not allowed",
                    "[Connect]", "Phone E", "Confirm on the device\u2026"};
  // std::search wants the whole run side by side, so a stray button or text between two of these
  // lines fails, not just a missing one.
  auto at = std::search(texts.begin(), texts.end(), expected.begin(), expected.end());
  EXPECT_NE(at, texts.end()) << ::testing::PrintToString(texts);
  // Outside names are plain text, never markup.
  for (auto* l : panel.findChildren<QLabel*>()) EXPECT_EQ(l->textFormat(), Qt::PlainText);
  keepPicture(&panel, "panel-devices");
}

// "Remove" asks first: "Cancel" sends nothing; "Remove" sends the removal and the next poll.
TEST(Panel, RemoveAsksFirst) {
  CoreModel core;
  core.status(200, body(PAIRED, MIDI, DEVICES));
  core.core.route("/devices/remove", 200, "{}");
  AppActions saved = AppActions::shared();
  std::vector<Alert> asked;
  // An index into the alert's buttons: 0 is Remove, 1 is Cancel, and -1 stands for closing it. The
  // handler captures it by reference, so changing it here changes the next answer.
  int answer = 1;
  AppActions::shared().alert = [&](const Alert& a) {
    asked.push_back(a);
    return answer;
  };
  Panel panel(*core.observed, false);
  std::vector<QAbstractButton*> removes;
  for (auto* b : panel.findChildren<QAbstractButton*>())
    if (b->text() == "Remove" && b->isVisibleTo(&panel)) removes.push_back(b);
  // Only the two trusted devices offer Remove, so removes[1] belongs to the one with the id t-off.
  ASSERT_EQ(removes.size(), 2u);
  size_t before = core.core.requests().size();

  removes[1]->click();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].message, "Remove <b>x</b>?");
  EXPECT_EQ(asked[0].informative,
            "It will have to ask for access again (REQUEST in the app, then Allow here).");
  EXPECT_EQ(asked[0].buttons, QStringList({"Remove", "Cancel"}));
  EXPECT_EQ(core.core.requests().size(), before);

  answer = -1;  // closed without an answer
  removes[1]->click();
  EXPECT_EQ(core.core.requests().size(), before);

  // A removal sent for either of those would have gone out before this one: once this one's
  // reply is handled, the removals the core heard are all there are.
  answer = 0;
  removes[1]->click();
  ASSERT_TRUE(replyHandled(core.core, "POST /devices/remove", 1));
  auto requests = core.core.requests();
  // The id is percent-encoded, hyphen included: t-off goes out as t%2Doff. The status request
  // after it fetches the devices anew.
  EXPECT_EQ(std::vector<std::string>(requests.begin() + before, requests.end()),
            (std::vector<std::string>{"POST /devices/remove?id=t%2Doff", "GET /status"}));
  AppActions::shared() = saved;
}

// A removal the core could not keep is said: the phone would be trusted again at the next start.
TEST(Panel, ARemovalTheCoreDoesNotKeepIsSaid) {
  CoreModel core;
  core.status(200, body(PAIRED, MIDI, DEVICES));
  core.core.refuse("/devices/remove", "No space left on device");
  AppActions saved = AppActions::shared();
  std::vector<Alert> asked;
  AppActions::shared().alert = [&](const Alert& a) {
    asked.push_back(a);
    return 0;
  };
  Panel panel(*core.observed, false);
  std::vector<QAbstractButton*> removes;
  for (auto* b : panel.findChildren<QAbstractButton*>())
    if (b->text() == "Remove" && b->isVisibleTo(&panel)) removes.push_back(b);
  ASSERT_EQ(removes.size(), 2u);
  removes[1]->click();
  ASSERT_TRUE(settle([&] { return asked.size() == 2; }));
  EXPECT_EQ(asked[1].message, "Could not remove <b>x</b>");
  EXPECT_EQ(asked[1].informative, "No space left on device");
  EXPECT_EQ(asked[1].buttons, QStringList({"OK"}));

  // Kept: nothing more is said once the reply is handled (the refused one's in before).
  ASSERT_TRUE(replyHandled(core.core, "POST /devices/remove", 1));
  core.core.accept("/devices/remove");
  removes[1]->click();
  ASSERT_TRUE(replyHandled(core.core, "POST /devices/remove", 2));
  // Two questions and one failure make 3; a fourth would mean that a kept removal was reported as
  // failed.
  EXPECT_EQ(asked.size(), 3u);
  AppActions::shared() = saved;
}

// Both buttons post to /devices/connect; the wording follows the button, which is Allow for a
// device that has requested access and Connect for one that has not.
TEST(Panel, AnAllowOrConnectTheCoreDoesNotKeepIsSaid) {
  struct Case {
    const char* button;
    const char* message;
  };
  for (const Case& c :
       {Case{"Allow", "Could not allow Phone C"}, Case{"Connect", "Could not connect Phone D"}}) {
    // A new core per case starts its request counts at zero, so the waits for reply 1 and reply 2
    // fit both cases.
    CoreModel core;
    core.status(200, body(PAIRED, MIDI, DEVICES));
    core.core.refuse("/devices/connect", "the phone was not admitted: No space left on device");
    AppActions saved = AppActions::shared();
    std::vector<Alert> asked;
    AppActions::shared().alert = [&](const Alert& a) {
      asked.push_back(a);
      return 0;
    };
    Panel panel(*core.observed, false);
    QAbstractButton* pressed = nullptr;
    for (auto* b : panel.findChildren<QAbstractButton*>())
      if (b->text() == c.button && b->isVisibleTo(&panel)) pressed = b;
    ASSERT_TRUE(pressed) << c.button;
    pressed->click();
    // Unlike Remove, these buttons ask nothing first, so the failure is the first and only alert.
    ASSERT_TRUE(settle([&] { return asked.size() == 1; })) << c.button;
    EXPECT_EQ(asked[0].message, c.message);
    EXPECT_EQ(asked[0].informative, "the phone was not admitted: No space left on device");

    // Kept: nothing is said once the reply is handled (the refused one's in before).
    ASSERT_TRUE(replyHandled(core.core, "POST /devices/connect", 1)) << c.button;
    core.core.accept("/devices/connect");
    pressed->click();
    ASSERT_TRUE(replyHandled(core.core, "POST /devices/connect", 2)) << c.button;
    EXPECT_EQ(asked.size(), 1u) << c.button;
    AppActions::shared() = saved;
  }
}

TEST(Panel, ActionsAndPanelOpen) {
  CoreModel core;
  core.status(200, body(PAIRED, MIDI));
  {
    Panel inWindow(*core.observed, true);
    inWindow.show();
    // A panel inside the window leaves panelOpen alone both when shown and when hidden; the
    // free-standing one below sets and clears it.
    EXPECT_FALSE(core.model.panelOpen);
    inWindow.hide();
    EXPECT_FALSE(core.model.panelOpen);
    EXPECT_FALSE(button(&inWindow, "Quit"));
  }
  AppActions saved = AppActions::shared();
  std::vector<std::string> calls;
  AppActions::shared().openWindow = [&](std::string_view id) { calls.push_back(std::string(id)); };
  AppActions::shared().quit = [&] { calls.push_back("quit"); };
  Panel panel(*core.observed, false);
  panel.show();
  EXPECT_TRUE(core.model.panelOpen);
  EXPECT_EQ(core.model.pause(), 1.5);
  button(&panel, QString::fromUtf8("Open Window\u2026"))->click();
  QAbstractButton* quit = button(&panel, "Quit");
  EXPECT_EQ(quit->toolTip().toStdString(),
            "Quits MAROVEK Helper \u2014 the phone loses the connection to Serato");
  quit->click();
  EXPECT_EQ(calls, (std::vector<std::string>{"main", "quit"}));
  panel.hide();
  EXPECT_FALSE(core.model.panelOpen);
  EXPECT_EQ(panel.width(), Panel::WIDTH);
  AppActions::shared() = saved;
}

}  // namespace
}  // namespace marovek::app

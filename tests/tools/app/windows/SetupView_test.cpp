/*
 * Checks the set-up pages, from the stored step that picks the page to the requests and stored
 * values that the buttons leave behind. A test stores setupStep, gives the core a status where the
 * page needs one, then builds a SetupView, which takes up the stored step; the permissions come
 * from callbacks on a Flags object. Old pages go through the event loop, so texts are read by
 * shown(), which lets it run first. Permissions::paneShown() and SetupView::unpairedSince() are
 * shared by the whole process, so tests that use them directly clear them at the end.
 */
#include "tools/app/windows/SetupView.h"

#include <QCheckBox>
#include <QPointer>
#include <QTest>

#include "platform/VirtualClock.h"
#include "tests/tools/app/windows/WindowTest.h"
#include "tools/app/windows/App.h"
#include "tools/app/windows/Windows.h"

namespace marovek::app {
namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

bool hasText(const Texts& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Permission state that a test sets by hand. The callbacks from checks() capture this, so they
// read the fields as they are at each call, the last one writes login, and the object must stay in
// place for as long as the view uses them.
struct Flags {
  bool accessibility = false, screen = false, automation = false, login = false;
  Permissions::Checks checks() {
    return {[this] { return accessibility; }, [this] { return screen; },
            [this] { return automation; }, [this] { return login; },
            [this](bool on) { login = on; }};
  }
};

Preferences defaults() {
  testApp();  // the test's own home first
  return Preferences("com.marovek.helper");
}

// The condition is never true, so settle runs its full 20 ms; without that the widgets of the page
// before could still be in the list.
Texts shown(SetupView& view) {
  settle([] { return false; }, 20ms);  // the old page goes
  return visibleTexts(&view);
}

// Here more must bring its own leading comma, as in ,"pads":[] because it is pasted as it is
// before the closing brace.
std::string status(const std::string& serato, const std::string& mapping,
                   const std::string& iphone = R"({"cable":false,"midi":false,"wifi":[]})",
                   const std::string& more = "") {
  return R"({"dir":"/r","serato":)" + serato + R"(,"iphone":)" + iphone + R"(,"mapping":)" +
         mapping + R"(,"decks":[],"presets":0)" + more + "}";
}

// Stored steps out of range show the welcome page; the buttons move as the table says, a
// step is never required, and the page survives a new view.
TEST(SetupView, StepsAndButtons) {
  CoreModel core;
  Flags flags;
  // Steps run from 0 to 6, and both 9 and -1 fall back to the page of step 0. With nothing allowed
  // or connected, steps 1 to 5 offer Skip for now; the first page has no Back and the last one
  // ends in Finish.
  struct Case {
    int64_t stored;
    const char* page;
    bool back;
    const char* primary;
  } cases[] = {
      {9, "Welcome to MAROVEK Remote", false, "Continue"},
      {-1, "Welcome to MAROVEK Remote", false, "Continue"},
      {0, "Welcome to MAROVEK Remote", false, "Continue"},
      {1, "Accessibility", true, "Skip for now"},
      {2, "Automation", true, "Skip for now"},
      {3, "Screen Recording", true, "Skip for now"},
      {4, "Serato DJ Pro", true, "Skip for now"},
      {5, "Connect your iPhone or iPad", true, "Skip for now"},
      {6, "You're all set", true, "Finish"},
  };
  for (const Case& c : cases) {
    defaults().set("setupStep", Preferences::Value{c.stored});
    SetupView view(*core.observed, flags.checks());
    Texts t = shown(view);
    EXPECT_TRUE(hasText(t, c.page)) << c.stored;
    EXPECT_EQ(hasText(t, "[Back]"), c.back) << c.stored;
    EXPECT_TRUE(hasText(t, std::string("[") + c.primary + "]")) << c.stored;
    keepPicture(&view, "setup-step-" + std::to_string(c.stored));
  }
  // Continue from a stored 9 must lead to 1, which shows that the step itself was taken as 0 and
  // not just its page.
  defaults().set("setupStep", Preferences::Value{int64_t{9}});
  SetupView view(*core.observed, flags.checks());
  EXPECT_EQ(view.size(), QSize(SetupView::WIDTH, SetupView::HEIGHT));
  button(&view, "Continue")->click();
  EXPECT_EQ(view.stepRaw(), 1);
  button(&view, "Back")->click();
  EXPECT_EQ(view.stepRaw(), 0);
  view.setStepRaw(1);
  button(&view, "Skip for now")->click();
  EXPECT_EQ(view.stepRaw(), 2);
  // The view learns of the flag when refresh() asks the callbacks again. On step 2 the granted
  // permission then turns Skip for now into Continue and removes Open.
  flags.automation = true;
  view.perms().refresh();
  Texts t = shown(view);
  EXPECT_TRUE(hasText(t, "[Continue]"));
  EXPECT_TRUE(hasText(t, "Allowed"));
  EXPECT_FALSE(hasText(t, "[Open]"));
  // The step is stored as it changes, not on closing: this second view finds 2 while the first is
  // still alive.
  SetupView again(*core.observed, flags.checks());
  EXPECT_EQ(again.stepRaw(), 2);
}

// "Finish" marks set-up done, stores step 0 and closes the window.
TEST(SetupView, FinishClosesAndRemembers) {
  CoreModel core;
  Windows windows(*core.observed);
  Flags flags;
  // Must come before openWindow, so that the window is made with these flags and not by the maker
  // set before.
  windows.setMaker("setup", [&](ModelObject& m) { return new SetupView(m, flags.checks()); });
  defaults().set("setupStep", Preferences::Value{int64_t{6}});
  defaults().set("setupDone", Preferences::Value{false});
  openWindow("setup");
  auto* view = qobject_cast<SetupView*>(windows.window("setup"));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->windowTitle(), "Set Up MAROVEK Helper");
  auto* login = view->findChild<QCheckBox*>();
  ASSERT_TRUE(login);
  EXPECT_EQ(login->text(), "Start MAROVEK Helper when I log in");
  EXPECT_FALSE(login->isChecked());
  login->click();
  EXPECT_TRUE(flags.login);
  EXPECT_TRUE(view->perms().login);
  button(view, "Finish")->click();
  EXPECT_TRUE(settle([&] { return windows.window("setup") == nullptr; }));
  // The flag reads back as the text 1, and the stored 0 makes the next set-up start at the welcome
  // page.
  EXPECT_EQ(defaults().text("setupDone"), "1");
  EXPECT_EQ(defaults().text("setupStep"), "0");
}

TEST(SetupView, SeratoPageLines) {
  const std::string RUNNING = R"({"running":true,"paired":false})";
  const std::string PAIRED = R"({"running":true,"paired":true})";
  const std::string STOPPED = R"({"running":false,"paired":false})";
  // Without an installed mapping the line depends on Serato: not running gives Installing, running
  // gives the Install Mapping button, or the advice to quit Serato once consent is true. With one
  // installed, a count of 0 is not spoken of: theirs 3 adds the bindings kept, theirs 0 leaves the
  // plain line, and conflicts 0 hides the replacement line.
  struct Case {
    std::string body;
    Texts shown, hidden;
  } cases[] = {
      {status(PAIRED, R"({"installed":true,"theirs":3,"conflicts":2})"),
       {"Mapping installed \u2014 your 3 bindings kept", "Connected to Serato",
        "2 of your bindings use channels 9 and 11\u201315 and will be replaced."},
       {"[Install Mapping]"}},
      {status(STOPPED, R"({"installed":true,"theirs":0,"conflicts":0})"),
       {"Mapping installed", "Open Serato DJ Pro"},
       {"0 of your bindings use channels 9 and 11\u201315 and will be replaced."}},
      {status(RUNNING, R"({"installed":false,"consent":false})"),
       {"[Install Mapping]"},
       {"Connecting to Serato\u2026"}},
      {status(RUNNING, R"({"installed":false,"consent":true})"),
       {"Quit Serato \u2014 the mapping installs automatically"}, {}},
      {status(STOPPED, R"({"installed":false})"), {"Installing\u2026"}, {}},
  };
  defaults().set("setupStep", Preferences::Value{int64_t{4}});
  for (const Case& c : cases) {
    CoreModel core;
    core.status(200, c.body);
    Flags flags;
    SetupView view(*core.observed, flags.checks());
    Texts t = shown(view);
    for (const auto& s : c.shown) EXPECT_TRUE(hasText(t, s)) << s << "\n" << c.body;
    for (const auto& s : c.hidden) EXPECT_FALSE(hasText(t, s)) << s;
    EXPECT_FALSE(hasText(t, "Starting the helper\u2026"));
  }
  CoreModel core;
  core.core.route("/mapping/allow", 200, "{}");
  core.status(200, status(RUNNING, R"({"installed":false,"consent":false})"));
  Flags flags;
  SetupView view(*core.observed, flags.checks());
  shown(view);
  size_t before = core.core.requests().size();
  button(&view, "Install Mapping")->click();
  ASSERT_TRUE(settle([&] { return core.core.requests().size() > before; }));
  EXPECT_EQ(core.core.requests()[before].rfind("POST /mapping", 0), 0u) << core.core.requests()[before];
  core.status(0, "");
  EXPECT_TRUE(hasText(shown(view), "Starting the helper\u2026"));
}

// An install the core could not carry out (its backup of Serato's mapping not made) is said
// under the button; pressed again and kept, the line goes.
TEST(SetupView, AnInstallTheCoreRefusesIsSaid) {
  defaults().set("setupStep", Preferences::Value{int64_t{4}});  // the Serato page
  CoreModel core;
  core.core.refuse("/mapping/allow", "the backup could not be saved (File exists)");
  core.status(
      200, status(R"({"running":true,"paired":false})", R"({"installed":false,"consent":false})"));
  Flags flags;
  SetupView view(*core.observed, flags.checks());
  shown(view);
  auto* line = view.findChild<QLabel*>("installFailed");
  ASSERT_NE(line, nullptr);
  EXPECT_FALSE(line->isVisibleTo(&view));
  button(&view, "Install Mapping")->click();
  ASSERT_TRUE(settle([&] { return line->isVisibleTo(&view); }));
  EXPECT_EQ(line->text().toStdString(),
            "Not installed: the backup could not be saved (File exists)");
  // The refused one's reply is handled before the next press; the kept one's says nothing.
  ASSERT_TRUE(replyHandled(core.core, "POST /mapping/allow", 1));
  core.core.accept("/mapping/allow");
  button(&view, "Install Mapping")->click();
  // Hidden by the press itself, before the reply is waited for, and it must still be hidden once
  // that reply is handled.
  EXPECT_FALSE(line->isVisibleTo(&view));
  ASSERT_TRUE(replyHandled(core.core, "POST /mapping/allow", 2));
  EXPECT_FALSE(line->isVisibleTo(&view));
}

// The Local Network hint comes strictly after 20 s of an unpaired Serato; other remotes name
// themselves at once; pairing clears the clock.
TEST(SetupView, SeratoTrouble) {
  VirtualClock clock;
  auto decode = [](const std::string& serato) {
    return Status::decode(status(serato, R"({"installed":true})"));
  };
  auto unpaired = decode(R"({"running":true,"paired":false})");
  auto others = decode(R"({"running":true,"paired":false,"otherRemotes":["A","B"]})");
  auto noOthers = decode(R"({"running":true,"paired":false,"otherRemotes":[]})");
  auto paired = decode(R"({"running":true,"paired":true})");
  ASSERT_TRUE(unpaired && others && paired && noOthers);
  // The start of the unpaired time is shared by all calls, so it is cleared before and after the
  // test; a value left over would shift the 20 s.
  SetupView::unpairedSince().reset();

  EXPECT_FALSE(SetupView::seratoTrouble(std::nullopt));
  // The first unpaired status starts the time. At exactly 20 s there is still no hint; at 20.001 s
  // there is. An empty otherRemotes counts as none, so it neither reports a remote nor restarts
  // the time.
  EXPECT_FALSE(SetupView::seratoTrouble(unpaired));
  clock.advance(20s);
  EXPECT_FALSE(SetupView::seratoTrouble(noOthers));
  clock.advance(1ms);
  auto t = SetupView::seratoTrouble(unpaired);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->text,
            "Serato doesn't connect. Let Serato DJ Pro and MAROVEK Helper reach the local network "
            "(Avahi running, the firewall open to it), then restart Serato. Still nothing \u2014 "
            "click Send Report.");
  EXPECT_EQ(t->button, "Show Local Network Steps");
  std::vector<std::string> panes;
  Permissions::paneShown() = [&](const std::string& a, const std::string&) { panes.push_back(a); };
  t->action();
  EXPECT_EQ(panes, std::vector<std::string>{"Privacy_LocalNetwork"});
  Permissions::paneShown() = nullptr;

  // Other remotes take precedence: the 20 s are already over, but their text replaces the hint,
  // and it comes without a button.
  t = SetupView::seratoTrouble(others);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->text, "Another Serato Remote is connected (A, B). Close it \u2014 Serato takes one "
                     "remote at a time.");
  EXPECT_FALSE(t->button);
  EXPECT_TRUE(SetupView::seratoTrouble(unpaired));  // the clock kept running

  EXPECT_FALSE(SetupView::seratoTrouble(paired));
  EXPECT_FALSE(SetupView::unpairedSince());
  // Pairing cleared the start, so this call begins a new 20 s rather than adding to the old.
  EXPECT_FALSE(SetupView::seratoTrouble(unpaired));
  clock.advance(20s);
  EXPECT_FALSE(SetupView::seratoTrouble(unpaired));
  clock.advance(1ms);
  EXPECT_TRUE(SetupView::seratoTrouble(unpaired));
  SetupView::unpairedSince().reset();
}

TEST(SetupView, PhonePage) {
  CoreModel core;
  core.core.route("/devices/connect", 200, "{}");
  // w1 asks and is not trusted, so it gets a line and Allow. w2 also has requested set, but it is
  // trusted and offline, so it gets neither line. w3 is trusted and online, so it is named as
  // connected.
  core.status(200, status(R"({"running":true,"paired":true})", R"({"installed":true})",
                          R"({"cable":true,"midi":false,"wifi":[]})", R"(,"devices":[
    {"id":"w1","name":"<i>Pad</i>","trusted":false,"online":true,"asked":false,"requested":true},
    {"id":"w2","name":"Both","trusted":true,"online":false,"asked":false,"requested":true},
    {"id":"w3","name":"Phone","trusted":true,"online":true,"asked":false}])"));
  defaults().set("setupStep", Preferences::Value{int64_t{5}});
  Flags flags;
  SetupView view(*core.observed, flags.checks());
  Texts t = shown(view);
  for (const char* s : {"Turning on the iPhone as MIDI\u2026", "<i>Pad</i> asks to connect",
                        "Phone connected over Wi-Fi", "[Skip for now]",
                        "3. Wi-Fi: same network as this computer. In the app tap \u2699\ufe0e "
                        "\u2192 REQUEST, then press Allow here."})
    EXPECT_TRUE(hasText(t, s)) << s;
  EXPECT_FALSE(hasText(t, "Both asks to connect"));
  EXPECT_FALSE(hasText(t, "Both connected over Wi-Fi"));
  keepPicture(&view, "setup-phone");
  size_t before = core.core.requests().size();
  button(&view, "Allow")->click();
  ASSERT_TRUE(settle([&] { return core.core.requests().size() > before; }));
  EXPECT_EQ(core.core.requests()[before], "POST /devices/connect?id=w1");
}

// A press that spans a refresh lands: the permissions ticking with a change and a new status
// from the core both come between the press and the release of the real button, which stays
// and does its action (the app icon's drag source stays as well).
TEST(SetupView, PressesSpanningARefreshLand) {
  const std::string DEVICES = R"(,"devices":[{"id":"w1","name":"Pad","trusted":false,"online":true,)"
                              R"("asked":false,"requested":true}])";
  auto at = [&](bool paired) {
    return status(paired ? R"({"running":true,"paired":true})" : R"({"running":true,"paired":false})",
                  R"({"installed":true,"consent":false})", R"({"cable":false,"midi":false,"wifi":[]})",
                  DEVICES);
  };
  struct Case {
    int64_t step;
    const char* button;  // null: the login switch
    const char* heard;   // the request the core gets, or the instructions shown
  } cases[] = {
      {1, "Open", "Privacy_Accessibility"},
      {3, "Open", "Privacy_ScreenCapture"},
      {4, "Install Mapping", "POST /mapping/allow"},
      {5, "Allow", "POST /devices/connect?id=w1"},
      {6, nullptr, "login"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    CoreModel core;
    core.core.route("/mapping/allow", 200, "{}");
    core.core.route("/devices/connect", 200, "{}");
    core.status(200, at(false));
    // Collects what the press caused, whether a pane's anchor, a POST or the login switch, so that
    // one size check covers all the steps.
    std::vector<std::string> heard;
    Permissions::paneShown() = [&](const std::string& anchor, const std::string&) {
      heard.push_back(anchor);
    };
    Flags flags;
    flags.login = false;
    defaults().set("setupStep", Preferences::Value{c.step});
    SetupView view(*core.observed, flags.checks());
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    shown(view);
    // A QPointer turns null when its widget is deleted, so a page rebuilt during the press is
    // caught instead of leaving a dangling pointer.
    QPointer<QAbstractButton> b;
    if (c.button) b = button(&view, c.button);
    else b = view.findChild<QCheckBox*>();
    ASSERT_TRUE(b);
    QPointer<QWidget> icon = view.findChild<QWidget*>("appIcon");

    QTest::mousePress(b, Qt::LeftButton);
    flags.automation = !flags.automation;  // a real change of the permissions
    view.perms().refresh();
    core.status(200, at(true));  // and of the status
    // Runs the event loop between press and release, so that a rebuild put off until then happens
    // while the button is still down.
    shown(view);
    ASSERT_TRUE(b) << "the button went with the refresh";
    if (c.step == 1 || c.step == 3) {
      EXPECT_TRUE(icon) << "the drag source went";
    }
    // A Qt button clicks only if the release reaches the button that took the press, so with a
    // replaced button the action would be lost.
    QTest::mouseRelease(b, Qt::LeftButton);
    // Steps 4 and 5 should send a POST and are given up to 5 s for it; the others get just 50 ms,
    // in which a stray one could show up.
    settle([&] { return core.core.count("POST") > 0; }, c.step == 4 || c.step == 5 ? 5s : 50ms);

    for (const std::string& r : core.core.requests())
      if (r.rfind("POST", 0) == 0) heard.push_back(r);
    if (flags.login) heard.push_back("login");
    // Exactly one entry: the press must neither get lost nor act twice.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].rfind(c.heard, 0), 0u) << heard[0];
    Permissions::paneShown() = nullptr;
  }
}

}  // namespace
}  // namespace marovek::app

/*
 * Builds the controllers page and its sections as real Qt widgets, clicks buttons found by object
 * name and reads the texts back. The section for other controllers takes its data from a
 * ControllerStore, the pad cards from the status that the Model reads, and both talk to one fake
 * core. The file dialog is replaced by a function that records each request and returns a path the
 * test has chosen. Changes show at once or after the core's answer depending on the section, so
 * tests look a card up again after a change and wait for texts that depend on an answer.
 */
#include <sys/stat.h>

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <filesystem>
#include <fstream>

#include "tests/tools/app/controllers/LearnFixture.h"
#include "tools/app/Model.h"
#include "tools/app/controllers/ControllersView.h"
#include "tools/app/controllers/EqSection.h"
#include "tools/app/controllers/LearnEditor.h"
#include "tools/app/controllers/MPKDrawing.h"
#include "tools/app/controllers/OtherControllers.h"
#include "tools/app/controllers/PadDrawing.h"
#include "tools/app/controllers/SetupWizard.h"
#include "tools/app/program/ModelObject.h"

namespace marovek::app::test {
namespace {

namespace fs = std::filesystem;

// Left without its closing brace: status() appends the extra members and the brace, so those
// members must start with a comma.
const std::string STATUS = R"({"dir":"/r","serato":{"running":true,"paired":true},)"
                           R"("iphone":{"cable":false,"midi":true,"wifi":[]},)"
                           R"("mapping":{"installed":true},"decks":[],"presets":0)";

// Members are built in declaration order: the model needs the fake's port from the base class, and
// observed refers to the model.
class PageTest : public LearnTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/marovek-page-XXXXXX";
    dir = mkdtemp(tmpl);
    // The dialog function is shared by all OtherControllers objects, so the old one is kept here
    // and put back in TearDown. The replacement captures this fixture and must not outlive it.
    saved = OtherControllers::panel();
    OtherControllers::panel() = [this](QWidget*, bool save, const std::string& suggested) {
      // The entry is the mode, a space and the suggested name. An import suggests none, so it is
      // recorded as "open " with the space at the end.
      panels.push_back((save ? "save " : "open ") + suggested);
      return chosen;
    };
  }
  void TearDown() override {
    OtherControllers::panel() = saved;
    fs::remove_all(dir);
  }
  // The model after one status read of `more` (extra keys of the body).
  void status(const std::string& more) {
    api.route("/status", 200, STATUS + more + "}");
    bool done = false;
    model.refresh([&] { done = true; });
    // Waits for the refresh to finish, so the model holds this body when the function returns.
    ASSERT_TRUE(until([&] { return done; }));
  }
  // A card's buttons: text, and "(off)" when disabled.
  static std::vector<std::string> buttons(QWidget* card) {
    std::vector<std::string> out;
    // The order is the one in which Qt finds the children, and the tests rely on it when they read
    // the last buttons as the deck picker. A checked segment gets a "*".
    for (auto* b : card->findChildren<QPushButton*>())
      if (!b->isHidden() || b->parent())
        out.push_back(b->text().toStdString() + (b->isEnabled() ? "" : "(off)") +
                      (b->isCheckable() && b->isChecked() ? "*" : ""));
    return out;
  }
  static std::string text(QWidget* w, const char* name) {
    auto* l = w->findChild<QLabel*>(name);
    // "-" stands for a label that isn't there, so a test can tell that from a label with empty
    // text.
    return l ? l->text().toStdString() : "-";
  }
  static QWidget* card(QWidget* section, const std::string& name) {
    // A card's object name is the device name. The result is null when the device has no card,
    // which tests use to check that one is gone.
    for (auto* g : section->findChildren<QGroupBox*>(QString::fromStdString(name)))
      if (g->parentWidget()) return g;
    return nullptr;
  }

  std::string dir;
  std::vector<std::string> panels;
  std::optional<std::string> chosen;
  OtherControllers::Panel saved;
  Model model{HttpClient(api.port)};
  ModelObject observed{model};
};

TEST_F(PageTest, CardsByState) {
  // Each device stands for one state: "Plain" has no map, "One" binds a pad, "A/B" has just a
  // keyboard channel, "DDJ" is primary and "Gone" is mapped but not plugged in.
  api.route("/controllers", 200,
            R"({"inputs":["Plain","One","A/B","DDJ"],"maps":{"Gone":{"bind":{"n:1:1":"play:0"}},)"
            R"("One":{"bind":{"n:1:36":"grid:0"}},"A/B":{"bind":{},"keys":{"ch":3}}},)"
            R"("roles":{},"pads":[],"functions":)" + TABLE +
                R"(,"learning":null,"primary":["DDJ"],"seratoChannels":[13,15]})");
  bool done = false;
  store.load([&] { done = true; });
  ASSERT_TRUE(until([&] { return done; }));
  OtherControllers s(store);
  using V = std::vector<std::string>;
  // Without a map there is nothing to export or remove, and no count is shown.
  EXPECT_EQ(buttons(card(&s, "Plain")), (V{"Set Up\u2026", "Learn\u2026", "Export\u2026(off)", "Import\u2026"}));
  EXPECT_EQ(text(card(&s, "Plain"), "count"), "-");
  EXPECT_EQ(buttons(card(&s, "One")),
            (V{"Set Up Again\u2026", "Learn\u2026", "Export\u2026", "Import\u2026", "Remove",
               "Like the screen*", "DECK 1", "DECK 2"}));
  EXPECT_EQ(text(card(&s, "One"), "count"), "1 controls");
  EXPECT_EQ(text(card(&s, "A/B"), "count"), "0 controls + keys");
  // "A/B" binds no control, so it gets no deck picker, unlike "One", which binds "grid:0".
  EXPECT_EQ(card(&s, "A/B")->findChild<QWidget*>("pads"), nullptr);
  // Setting up and learning need the device itself, so they are off while it is unplugged. The
  // stored map can still be exported, replaced or removed.
  EXPECT_EQ(buttons(card(&s, "Gone")),
            (V{"Set Up Again\u2026(off)", "Learn\u2026(off)", "Export\u2026", "Import\u2026", "Remove"}));
  EXPECT_EQ(text(card(&s, "Gone"), "notConnected"), "not connected");
  EXPECT_EQ(card(&s, "DDJ"), nullptr);
  // The primary controller gets a widget of its own in place of a card.
  EXPECT_EQ(s.findChildren<QWidget*>("primary").size(), 1u);
  EXPECT_NE(s.explanation->text().toStdString().find("matter (13, 15) \u2014 you'll get a warning."),
            std::string::npos);

  // The pads' deck; Remove drops the map at once.
  card(&s, "One")->findChild<QPushButton*>("deck2")->click();
  EXPECT_EQ(store.roles().at("One"), "deck2");
  // The card is looked up again, because the section may have built a new one after the role
  // changed.
  EXPECT_EQ(buttons(card(&s, "One")).back(), "DECK 2*");
  card(&s, "Gone")->findChild<QPushButton*>("remove")->click();
  EXPECT_EQ(card(&s, "Gone"), nullptr);

  // Export suggests the name with "-" for "/", and a file imports back the same map.
  chosen = dir + "/A-B.marovek";
  card(&s, "A/B")->findChild<QPushButton*>("export")->click();
  EXPECT_EQ(panels.back(), "save A-B.marovek");
  EXPECT_EQ(text(&s, "message"), "Saved A-B.marovek.");
  ControllerMap before = store.maps().at("A/B");
  // Removed first, so the map compared below must come from the file.
  card(&s, "A/B")->findChild<QPushButton*>("remove")->click();
  card(&s, "A/B")->findChild<QPushButton*>("import")->click();
  // The store holds the map right after the click, while the message has to wait for the core's
  // answer.
  EXPECT_EQ(store.maps().at("A/B"), before);
  // Said once the core has kept it.
  EXPECT_TRUE(until([&] { return text(&s, "message") == "Imported 0 controls into A/B."; }))
      << text(&s, "message");
  // The card's Import ignores the file's device; the header's needs one.
  std::ofstream(dir + "/x.json") << R"({"device":"Other","bind":{"n:2:2":"play:0"}})";
  std::ofstream(dir + "/nodevice.json") << R"({"bind":{"n:2:2":"play:0"}})";
  chosen = dir + "/x.json";
  // The target is the card's device, so the map goes to "Plain" and no entry for "Other" appears.
  card(&s, "Plain")->findChild<QPushButton*>("import")->click();
  EXPECT_TRUE(until([&] { return text(&s, "message") == "Imported 1 controls into Plain."; }))
      << text(&s, "message");
  EXPECT_EQ(store.maps().count("Other"), 0u);
  chosen = dir + "/nodevice.json";
  s.findChild<QPushButton*>("import")->click();
  EXPECT_EQ(text(&s, "message"), "That file has no bindings.");
  EXPECT_EQ(panels.back(), "open ");
  chosen.reset();  // cancelled
  // A cancelled dialog leaves the last message as it was.
  s.importFile(std::nullopt);
  EXPECT_EQ(text(&s, "message"), "That file has no bindings.");
}

TEST_F(PageTest, SheetsOpenByDeviceAndStopTheirLearning) {
  load();
  OtherControllers s(store);
  card(&s, "Dev")->findChild<QPushButton*>("learn")->click();
  ASSERT_NE(s.editorSheet, nullptr);
  // Holds the device name while the sheet is open and is empty again once it has closed.
  EXPECT_EQ(s.editing, "Dev");
  EXPECT_EQ(s.editorSheet->windowModality(), Qt::WindowModal);
  // Waits until polling and learning have both reached the core. Closing sooner could let the stop
  // request overtake the start and break the order checked at the end.
  ASSERT_TRUE(until([&] { return count("/controllers/events") == 1; }));
  ASSERT_TRUE(until([&] { return count("/controllers/learn") == 1; }));
  // The pointer is held as a plain dialog, so the cast is needed to reach the button.
  static_cast<LearnEditor*>(s.editorSheet.data())->doneButton->click();
  EXPECT_FALSE(s.editing);
  ASSERT_TRUE(until([&] { return count("/controllers/learn") == 2; }));

  card(&s, "Dev")->findChild<QPushButton*>("setUp")->click();
  ASSERT_NE(s.wizardSheet, nullptr);
  EXPECT_EQ(s.wizard, "Dev");
  ASSERT_TRUE(until([&] { return count("/controllers/learn") == 3; }));
  // QDialog calls reject() for the Escape key, so this takes the same way out as a user would
  // without sending a key event.
  s.wizardSheet->reject();  // Escape
  EXPECT_FALSE(s.wizard);
  ASSERT_TRUE(until([&] { return count("/controllers/learn") == 4; }));
  // A request with the device name starts learning and one with an empty name stops it. Each sheet
  // must give one such pair, or the core would go on learning after the sheet has closed.
  EXPECT_EQ(targets("/controllers/learn"),
            (std::vector<std::string>{"/controllers/learn?name=Dev", "/controllers/learn?name=",
                                      "/controllers/learn?name=Dev", "/controllers/learn?name="}));
}

TEST_F(PageTest, PadCardsFollowTheStatus) {
  ControllersView view(observed, HttpClient(api.port));
  auto cards = [&] {
    std::vector<std::string> out;
    for (auto* g : view.pads->findChildren<QGroupBox*>())
      if (g->parentWidget()) out.push_back(g->objectName().toStdString());
    return out;
  };
  // No status yet: the title and the hint only.
  EXPECT_TRUE(cards().empty());
  EXPECT_NE(view.pads->findChild<QLabel*>("none"), nullptr);

  // The JSON gives one colour list under "c" and a single deck list under "D", so DECK 1 has
  // colours and DECK 2 has none. "odd" is a role no segment knows.
  status(R"(,"pads":["SMC-PAD Pocket","JP-Mini","MPK APC","APC mini mk2","Launchpad X"],)"
         R"("padRoles":{"JP-Mini":"deck2","SMC-PAD Pocket":"odd"},)"
         R"("padColors":{"c":[[255,0,0]],"D":[[[0,255,0]]]})");
  // Gives the main queue time to bring the new status into the cards before they are read.
  Queue::runMainFor(50ms);
  EXPECT_EQ(cards(), (std::vector<std::string>{"SMC-PAD Pocket", "JP-Mini", "MPK APC",
                                               "APC mini mk2", "Launchpad X"}));
  auto* smc = card(view.pads, "SMC-PAD Pocket");
  auto* jp = card(view.pads, "JP-Mini");
  auto* mpk = card(view.pads, "MPK APC");
  auto* apc = card(view.pads, "APC mini mk2");
  auto* lp = card(view.pads, "Launchpad X");
  // A stored role that is none of the three selects no segment, and uses the screen colours.
  EXPECT_EQ(buttons(smc), (std::vector<std::string>{"Like the screen", "DECK 1", "DECK 2"}));
  auto* smcDrawing = smc->findChild<PadDeviceDrawing*>();
  ASSERT_NE(smcDrawing, nullptr);
  // The jp flag tells the two pad devices apart: false for this drawing, true for the one on the
  // "JP-Mini" card.
  EXPECT_FALSE(smcDrawing->jp);
  EXPECT_EQ(smcDrawing->colors, (std::vector<std::vector<int64_t>>{{255, 0, 0}}));
  // DECK 2 with only one list in D: no colours.
  auto* jpDrawing = jp->findChild<PadDeviceDrawing*>();
  EXPECT_TRUE(jpDrawing->jp);
  EXPECT_EQ(jpDrawing->colors, std::nullopt);
  EXPECT_EQ(buttons(jp).back(), "DECK 2*");
  // MPK wins over APC; APC has both help texts, Launchpad only the first.
  EXPECT_NE(mpk->findChild<MPKDrawing*>(), nullptr);
  // This card has no role picker and no help text, just the drawing.
  EXPECT_TRUE(buttons(mpk).empty());
  EXPECT_EQ(mpk->findChild<QLabel*>("help"), nullptr);
  std::string help = text(apc, "help");
  EXPECT_NE(help.find(" Faders 1\u20134 \u2014 DECK 1 stems"), std::string::npos);
  EXPECT_EQ(text(lp, "help").find("Faders"), std::string::npos);
  // The sentence is 27 characters long, so finding it at size - 27 means the help text ends with
  // it.
  EXPECT_EQ(text(lp, "help").rfind("Colours like on the screen."),
            text(lp, "help").size() - 27);
  // A Launchpad card carries this mark and has no pad drawing.
  EXPECT_NE(lp->findChild<QWidget*>("untested"), nullptr);
  EXPECT_EQ(lp->findChild<PadDeviceDrawing*>(), nullptr);

  // Picking a role asks the core through the model; nothing changes until the status does.
  api.clear();
  jp->findChild<QPushButton*>("deck1")->click();
  // The status still says "deck2", so the picker must not move on the click alone.
  EXPECT_EQ(buttons(jp).back(), "DECK 2*");
  ASSERT_TRUE(until([&] { return count("/controllers/role") == 1; }));
  EXPECT_EQ(api.requests("/controllers/role")[0].target, "/controllers/role?name=JP%2DMini&role=deck1");
  // With both colour lists missing there is nothing to draw from, even for the screen role.
  EXPECT_EQ(ControllersView::colorsFor(Status::PadColors{std::nullopt, std::nullopt}, "screen"),
            std::nullopt);
}

TEST_F(PageTest, ImportsOfWhatIsNoFileLeaveThePagePolling) {
  load(R"({"Dev":{"bind":{"n:1:1":"play:0"}}})");
  ControllersView view(observed, HttpClient(api.port));
  view.show();
  // The view has its own store, separate from the fixture's, and it is filled by the page's
  // loading after show().
  ASSERT_TRUE(until([&] { return view.store.maps().count("Dev") == 1; }));
  std::string fifo = dir + "/fifo.marovek";
  // No writer ever opens this FIFO, so a plain open for reading would block the thread that also
  // runs the page.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string big = dir + "/big.marovek";
  {
    std::ofstream out(big, std::ios::binary);
    out << R"({"device":"Dev","bind":{"n:1:2":"play:0"},"pad":")";
    std::string chunk(1 << 20, 'a');
    // 64 chunks of 1 MiB, wrapped in valid JSON with bindings, so it is the size that must stop
    // the import and not the content.
    for (int i = 0; i < 64; ++i) out << chunk;
    out << "\"}";
  }
  for (const std::string& path : {big, fifo, dir}) {
    chosen = path;
    view.others->importFile("Dev");
    // These imports end without a message, as they do in BindingFile itself.
    EXPECT_TRUE(view.others->message.empty()) << path;
  }
  EXPECT_EQ(view.store.maps().at("Dev").bind.size(), 1u);
  // No map was sent, so the core's copy is untouched as well.
  EXPECT_TRUE(api.requests("/controllers/map").empty());
  // The page keeps loading every 2 s.
  for (int i = 0; i < 3; ++i) turn(ControllersView::PAUSE, view.poll);
  EXPECT_GE(count("/controllers"), 5u);
  // Leaving stops it.
  view.hide();
  // 5 s is longer than two of the page's 2 s pauses, so a poll that was still running would be
  // noticed.
  expectSilent("/controllers", 5s);
}

TEST_F(PageTest, ChangesTheCoreRefusesAndAFailedExportAreSaid) {
  load(R"({"Dev":{"bind":{"n:1:36":"grid:0"}}})");
  const ControllerMap kept{{{"n:1:36", "grid:0"}}, std::nullopt};
  OtherControllers s(store);
  auto message = [&] { return text(&s, "message"); };
  // Both routes refuse from here on, so each change below is first shown and then taken back.
  api.refuse("/controllers/role", "No space left on device");
  api.refuse("/controllers/map", "No space left on device");

  // The pads' deck: back on the stored role.
  card(&s, "Dev")->findChild<QPushButton*>("deck1")->click();
  ASSERT_TRUE(until([&] { return message() == "Not saved: No space left on device"; }))
      << message();
  // No role was stored before the click, so taking it back must leave no entry at all. The picker
  // then returns to "Like the screen".
  EXPECT_EQ(store.roles().count("Dev"), 0u);
  // The picker's segments are the last three buttons of the card.
  auto b = buttons(card(&s, "Dev"));
  EXPECT_EQ(std::vector<std::string>(b.end() - 3, b.end()),
            (std::vector<std::string>{"Like the screen*", "DECK 1", "DECK 2"}));

  // Remove: the card keeps its map.
  card(&s, "Dev")->findChild<QPushButton*>("remove")->click();
  ASSERT_TRUE(until([&] { return message() == "Not removed: No space left on device"; }))
      << message();
  // The card vanished from view with the removal or was rebuilt, so it is checked for null before
  // its text is read.
  ASSERT_NE(card(&s, "Dev"), nullptr);
  EXPECT_EQ(text(card(&s, "Dev"), "count"), "1 controls");

  // An export first, then an import the core refuses: the older line gives way.
  chosen = dir + "/Dev.marovek";
  card(&s, "Dev")->findChild<QPushButton*>("export")->click();
  EXPECT_EQ(message(), "Saved Dev.marovek.");
  // The file names no device and has two bindings against one in the store, so an import that was
  // not taken back would differ from the kept map.
  std::ofstream(dir + "/two.json") << R"({"bind":{"n:2:2":"play:0","n:2:3":"play:0"}})";
  chosen = dir + "/two.json";
  card(&s, "Dev")->findChild<QPushButton*>("import")->click();
  ASSERT_TRUE(until([&] { return message() == "Not imported: No space left on device"; }))
      << message();
  EXPECT_EQ(store.maps().at("Dev"), kept);

  // An export that cannot be written says so, in place of the last line.
  struct Case {
    std::string path, line;
  };
  // A plain file used as a folder makes the second path fail for another reason than the missing
  // folder in the first. The system's own text must reach the message in both cases.
  std::ofstream(dir + "/file") << "x";
  const std::vector<Case> cases = {
      {dir + "/no/such/folder.marovek", "Could not save folder.marovek: No such file or directory"},
      {dir + "/file/under.marovek", "Could not save under.marovek: Not a directory"},
  };
  for (const auto& c : cases) {
    // Puts a line in place first, so the check also shows that the failure replaces an older
    // message.
    s.showMessage("Saved Dev.marovek.");
    chosen = c.path;
    card(&s, "Dev")->findChild<QPushButton*>("export")->click();
    EXPECT_EQ(message(), c.line) << c.path;
  }
}

TEST_F(PageTest, APadRoleTheCoreRefusesIsSaidOnItsCard) {
  status(R"(,"pads":["JP-Mini"],"padRoles":{"JP-Mini":"deck2"})");
  ControllersView view(observed, HttpClient(api.port));
  Queue::runMainFor(50ms);
  // Looks the card up on each call, since it may be rebuilt while the test waits. "no card" keeps
  // a missing card apart from "-", which means the card has no failure line.
  auto failure = [&] {
    QWidget* jp = card(view.pads, "JP-Mini");
    return jp ? text(jp, "roleFailure") : std::string("no card");
  };
  EXPECT_EQ(failure(), "-");
  api.refuse("/controllers/role", "No space left on device");
  // The status holds "deck2", so this asks for a real change that the core then refuses.
  card(view.pads, "JP-Mini")->findChild<QPushButton*>("deck1")->click();
  ASSERT_TRUE(until([&] { return failure() == "Not saved: No space left on device"; }))
      << failure();
  // The picker stays on the role the core holds.
  EXPECT_EQ(buttons(card(view.pads, "JP-Mini")).back(), "DECK 2*");
  // Picked again and kept: the line goes.
  api.accept("/controllers/role");
  card(view.pads, "JP-Mini")->findChild<QPushButton*>("deck1")->click();
  // The refused request counts as the first, so two means the second click has reached the core
  // and the missing line is not just an early look.
  ASSERT_TRUE(until([&] { return count("/controllers/role") == 2 && failure() == "-"; }))
      << failure();
}

}  // namespace
}  // namespace marovek::app::test

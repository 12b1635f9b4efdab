/*
 * Shows a HistoryView on a model whose HTTP client talks to a fake core, and checks its day list,
 * rows, messages and buttons against the replies routed. A test routes a reply first, then opens
 * the view or chooses a day, and pumps the event loop until the answer shows. The ten-second
 * reload runs on a virtual clock that the test advances by hand, while pump waits in real time.
 * Calls that would leave the app are caught as well: a fake file manager on a private D-Bus daemon
 * records ShowItems, and a URL handler records opened file URLs.
 */
#include "tools/app/views/HistoryView.h"

#include <QtTest/QTest>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDesktopServices>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QUrl>
#include <filesystem>
#include <fstream>

#include "platform/VirtualClock.h"
#include "tests/peers/fake_core_api/FakeCoreApi.h"
#include "tests/tools/app/views/QtApp.h"

namespace marovek::app {

// Records what is opened as a file URL instead of starting a program.
class HistoryOpened : public QObject {
  Q_OBJECT
 public:
  std::vector<std::string> urls;
 public slots:
  // Qt calls this slot by its name, given as a string to setUrlHandler, so renaming it breaks the
  // test without a compile error.
  void open(const QUrl& url) { urls.push_back(url.toString().toStdString()); }
};

namespace {

using namespace std::chrono_literals;

// A reply that is no HTTP at all.
test::FakeCoreApi::Answer garbled() {
  test::FakeCoreApi::Answer a;
  a.junk = true;
  return a;
}

// One body for both replies of the path: the day list and a day's rows.
std::string reply(const std::string& dir, const std::string& list, const std::string& today,
                  int rows = 0) {
  // Row i gets the time "0" + i + ":00", so row 0 reads "00:00" and row 11 reads "011:00". With
  // rows = 0 the tracks array is empty. The caller passes list with its JSON quotes already in
  // place, which lets a test send an empty list.
  std::string t;
  for (int i = 0; i < rows; ++i)
    t += std::string(i ? "," : "") + R"({"Time":"0)" + std::to_string(i) +
         R"(:00","Deck":"1","Artist":"<b>A</b>","Title":"T","BPM":"120","Track BPM":"121","Key":"8A","File":"/f"})";
  return R"({"dir":")" + dir + R"(","days":[)" + list + R"(],"today":")" + today +
         R"(","day":"x","tracks":[)" + t + "]}";
}

// Members are built in the order written: the model's HTTP client needs core.port, so core has to
// stand before model. The views are locals of the tests and are gone before the model they refer
// to.
class HistoryTest : public ::testing::Test, WithQtApp {
 protected:
  std::unique_ptr<HistoryView> open(QDBusConnection bus = QDBusConnection::sessionBus()) {
    auto v = std::make_unique<HistoryView>(model, nullptr, bus);
    v->resize(900, 500);
    v->show();
    return v;
  }
  size_t count(const std::string& target) {
    size_t n = 0;
    // The whole target is compared, query included, so a request for "/history?day=2024-12-12" is
    // not counted under "/history".
    for (const auto& r : core.requests()) n += r.target == target;
    return n;
  }
  std::vector<std::string> rows(HistoryView& v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.list()->count(); ++i) out.push_back(v.list()->item(i)->text().toStdString());
    return out;
  }

  VirtualClock clock;
  test::FakeCoreApi core;
  Model model{HttpClient(core.port)};
};

TEST_F(HistoryTest, DaysTracksAndTheTenSecondLoop) {
  core.route("/history", 200, reply("/h/", R"("2024-12-13","2024-12-12","2024-02-30","bogus")", "2024-12-13", 2));
  auto v = open();
  // The day list and the rows come from separate requests, so a chosen day alone does not mean
  // that its rows are there.
  ASSERT_TRUE(pump([&] { return v->day() && !v->tracks().empty(); }));
  // The newest day is chosen; the core's night is "Tonight" (at 03:00 it is still the day
  // before); a name that is no date is shown unchanged.
  EXPECT_EQ(v->day(), "2024-12-13");
  EXPECT_EQ(rows(*v), (std::vector<std::string>{"Tonight", "Thu, 12 Dec 2024", "2024-02-30", "bogus"}));
  EXPECT_EQ(v->titleLabel()->text(), "Tonight");
  EXPECT_EQ(v->label("2024-12-14"), "Sat, 14 Dec 2024");
  // A month of one digit is not taken as a date, and the name comes back as it is.
  EXPECT_EQ(v->label("2024-1-05"), "2024-1-05");
  EXPECT_EQ(v->list()->currentRow(), 0);

  // The rows, as plain text.
  core.route("/history", 200, reply("/h/", R"("2024-12-13","2024-12-12")", "2024-12-13", 12));
  // The new route has 12 rows where the first had 2, so the row count shows that this day's own
  // load has arrived.
  v->choose("2024-12-12");
  ASSERT_TRUE(pump([&] { return v->tracks().size() == 12; }));
  EXPECT_EQ(v->countLabel()->text(), "12 tracks");
  EXPECT_EQ(v->table()->rowCount(), 12);
  EXPECT_EQ(v->table()->item(0, 2)->text(), "<b>A</b>");
  EXPECT_EQ(v->table()->item(11, 0)->text(), "011:00");
  // The column shows "Track BPM" (121), not "BPM" (120); the reply gives them different values to
  // tell them apart.
  EXPECT_EQ(v->table()->item(0, 5)->text(), "121");
  EXPECT_TRUE(v->crateButton()->isEnabled());

  // Reloads every 10 s on the Clock, one request at a time.
  core.route("/history", 200, reply("/h/", R"("2024-12-13","2024-12-12")", "2024-12-13", 12));
  size_t before = count("/history");
  clock.advance(9900ms);
  // A condition that is never true keeps the event loop running for the full 200 ms, time enough
  // for a reload sent too early to be counted. 9900 ms and the 100 ms below make up the 10 s.
  pump([] { return false; }, 200ms);
  EXPECT_EQ(count("/history"), before);
  clock.advance(100ms);
  ASSERT_TRUE(pump([&] { return count("/history") == before + 1; }));
  // One request came from choose and at least one more from the reload, which fetches the chosen
  // day's rows again.
  ASSERT_TRUE(pump([&] { return count("/history?day=2024-12-12") >= 2; }));
  EXPECT_EQ(v->day(), "2024-12-12");  // the chosen day stays

  // The core gone: the list empties, the day and its title stay, no rows.
  core.route("/history", garbled());
  auto gone = [&] { return !v->info() && v->tracks().empty(); };
  // The clock moves in steps of 1 s with up to 100 ms of real time after each, so that a reply can
  // come in between ticks. Up to 30 s pass this way, enough for several reloads.
  for (int i = 0; i < 30 && !gone(); ++i) {
    clock.advance(1s);
    pump(gone, 100ms);
  }
  ASSERT_TRUE(gone());
  EXPECT_EQ(v->list()->count(), 0);
  EXPECT_EQ(v->day(), "2024-12-12");
  EXPECT_EQ(v->titleLabel()->text(), "Thu, 12 Dec 2024");
  EXPECT_EQ(v->emptyLabel()->text(), "Nothing played yet. A track is added after it plays for 15 seconds.");
  EXPECT_FALSE(v->crateButton()->isEnabled());

  // Leaving and coming back starts afresh: the newest day again.
  core.route("/history", 200, reply("/h/", R"("2024-12-13","2024-12-12")", "2024-12-13"));
  // The old view has to go first: assigning open() directly would build the second view while the
  // first still lives.
  v.reset();
  v = open();
  ASSERT_TRUE(pump([&] { return v->day().has_value(); }));
  EXPECT_EQ(v->day(), "2024-12-13");
}

TEST_F(HistoryTest, EmptyHistory) {
  core.route("/history", 200, reply("/h/", "", "2024-12-13"));
  auto v = open();
  ASSERT_TRUE(pump([&] { return v->info().has_value(); }));
  EXPECT_FALSE(v->day());
  EXPECT_EQ(v->list()->count(), 0);
  EXPECT_EQ(v->titleLabel()->text(), "Track History");
  EXPECT_FALSE(v->crateButton()->isEnabled());
  EXPECT_EQ(v->emptyLabel()->text(), "Nothing played yet. A track is added after it plays for 15 seconds.");
  EXPECT_TRUE(v->emptyLabel()->isVisible());
}

TEST_F(HistoryTest, CrateMessagesAndLateLoads) {
  // "x" as today matches no day in the list, so here no day is the core's night.
  core.route("/history", 200, reply("/h/", R"("2024-12-13","2024-12-12","2024-12-11")", "x"));
  auto v = open();
  ASSERT_TRUE(pump([&] { return v->day().has_value(); }));
  core.route("/history", 200, reply("/h/", R"("2024-12-13","2024-12-12","2024-12-11")", "x", 3));
  v->choose("2024-12-12");
  ASSERT_TRUE(pump([&] { return v->tracks().size() == 3; }));
  struct Case {
    test::FakeCoreApi::Answer answer;
    std::string note;
  };
  // The replies cover JSON that is no object, a track count that is no number (shown as 0), and
  // restart false, which leaves out the last sentence. Neighbouring cases expect different notes,
  // so the wait below cannot be satisfied by the note of the case before.
  const Case cases[] = {
      {{200, "[1]"}, "The helper didn't answer."},
      {{200, R"({"ok":true,"crate":"Thu 12 Dec 2024","tracks":3,"restart":true})"},
       "Crate \u201CMAROVEK History / Thu 12 Dec 2024\u201D \u2014 3 tracks. Restart Serato to see it."},
      {{200, R"({"ok":true,"crate":"Thu 12 Dec 2024","tracks":"x","restart":false})"},
       "Crate \u201CMAROVEK History / Thu 12 Dec 2024\u201D \u2014 0 tracks."},
      {{200, R"({"error":"empty"})"}, "Nothing to add."},
      {{400, R"({"error":"bad day"})"}, "Couldn't create the crate."},
      {garbled(), "The helper didn't answer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    core.route("/history/crate", c.answer);
    size_t before = count("/history/crate?day=2024-12-12");
    QTest::mouseClick(v->crateButton(), Qt::LeftButton);
    ASSERT_TRUE(pump([&] { return v->note() == c.note; }));
    EXPECT_EQ(count("/history/crate?day=2024-12-12"), before + 1);
    EXPECT_EQ(v->noteLabel()->text().toStdString(), c.note);
  }
  // Another day clears the message.
  v->choose("2024-12-13");
  EXPECT_FALSE(v->note());
  EXPECT_FALSE(v->noteLabel()->isVisible());

  // A load for a day no longer chosen is dropped when it arrives late.
  core.route("/history", {200, reply("/h/", "", "x", 5), 400});
  v->choose("2024-12-11");
  // The request must have reached the core before the route changes, or it would get the quick
  // reply meant for the next day.
  ASSERT_TRUE(pump([&] { return count("/history?day=2024-12-11") == 1; }));
  core.route("/history", 200, reply("/h/", "", "x", 1));
  v->choose("2024-12-12");
  ASSERT_TRUE(pump([&] { return v->tracks().size() == 1; }));
  // Runs on until the late reply has had time to land. It carries 5 rows and the current day's
  // reply 1, so the size tells which load is shown.
  pump([] { return false; }, 700ms);
  EXPECT_EQ(v->tracks().size(), 1u);
  EXPECT_EQ(v->day(), "2024-12-12");
}

// The file manager's D-Bus service as it answers ShowItems, recording the calls.
class FakeFileManager : public QDBusVirtualObject {
 public:
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& c) override {
    // Returning false leaves the message unhandled, and QtDBus then answers the caller with an
    // error.
    if (m.interface() != "org.freedesktop.FileManager1" || m.member() != "ShowItems") return false;
    calls.push_back(m.arguments().value(0).toStringList().join(" ").toStdString() + " | " +
                    m.arguments().value(1).toString().toStdString());
    c.send(m.createReply());
    return true;
  }
  QString introspect(const QString&) const override { return {}; }
  std::vector<std::string> calls;
};

// A session bus of the test's own.
struct PrivateBus {
  PrivateBus() {
    // With --fork the daemon runs on after pclose. The address is read from the first line and the
    // pid from the second; if the start fails, address stays empty and the test stops on it.
    FILE* p = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    char line[512];
    if (p && fgets(line, sizeof line, p)) address = QString(line).trimmed();
    if (p && fgets(line, sizeof line, p)) pid = atoi(line);
    if (p) pclose(p);
  }
  ~PrivateBus() {
    QDBusConnection::disconnectFromBus("fm");
    QDBusConnection::disconnectFromBus("view");
    // The pid stays 0 when none was read, and kill with 0 would signal the test's own process
    // group.
    if (pid > 0) kill(pid, SIGTERM);
  }
  QString address;
  int pid = 0;
};

TEST_F(HistoryTest, ShowInFileManager) {
  // Declared first, so it is destroyed last, after the connections made on it below.
  PrivateBus bus;
  ASSERT_FALSE(bus.address.isEmpty());
  QDBusConnection fm = QDBusConnection::connectToBus(bus.address, "fm");
  QDBusConnection viewBus = QDBusConnection::connectToBus(bus.address, "view");
  ASSERT_TRUE(fm.isConnected() && viewBus.isConnected());
  FakeFileManager manager;
  ASSERT_TRUE(fm.registerVirtualObject("/org/freedesktop/FileManager1", &manager));
  ASSERT_TRUE(fm.registerService("org.freedesktop.FileManager1"));
  HistoryOpened opened;
  QDesktopServices::setUrlHandler("file", &opened, "open");

  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("history-view-" + std::to_string(getpid()));
  fs::create_directories(root / "h");
  std::ofstream(root / "h" / "2024-12-13.csv") << "Time\n";
  // "../2024-12-13" joined to the folder would lead to this existing file, so opening the folder
  // in that case shows that the name was turned down, not that a file was missing.
  std::ofstream(root / "2024-12-13.csv") << "Time\n";  // one folder up: never reached
  std::string dir = (root / "h").string() + "/";

  struct Case {
    const char* name;
    std::string dir, day;
    std::vector<std::string> shown, opened;
    bool noManager = false;
  };
  const std::string folder = QUrl::fromLocalFile(QString::fromStdString(dir)).toString().toStdString();
  const std::string file = "file://" + dir + "2024-12-13.csv";
  const Case cases[] = {
      {"the day's file", dir, "2024-12-13", {file + " | "}, {}},
      {"a missing file opens the folder", dir, "2024-12-12", {}, {folder}},
      {"a day that is no day name reveals nothing", dir, "../2024-12-13", {}, {folder}},
      {"a relative folder opens nothing", "h/", "2024-12-13", {}, {}},
      {"no file manager on the bus: the folder", dir, "2024-12-13", {}, {folder}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The service is not registered again afterwards, so this case has to stay last.
    if (c.noManager) fm.unregisterService("org.freedesktop.FileManager1");
    manager.calls.clear();
    opened.urls.clear();
    core.route("/history", 200, reply(c.dir, "\"" + c.day + "\"", "x"));
    auto v = open(viewBus);
    ASSERT_TRUE(pump([&] { return v->day().has_value(); }));
    ASSERT_EQ(v->day(), c.day);
    QTest::mouseClick(v->showButton(), Qt::LeftButton);
    // The relative folder causes neither call, so that case waits out the full 2 s. The 100 ms
    // after it would let an unwanted second call show up.
    pump([&] { return !manager.calls.empty() || !opened.urls.empty(); }, 2s);
    pump([] { return false; }, 100ms);
    EXPECT_EQ(manager.calls, c.shown);
    EXPECT_EQ(opened.urls, c.opened);
  }
  // The handler is set for the whole process, so it is taken away before the local it points to is
  // destroyed.
  QDesktopServices::unsetUrlHandler("file");
  fs::remove_all(root);
}

}  // namespace
}  // namespace marovek::app

#include "HistoryView_test.moc"

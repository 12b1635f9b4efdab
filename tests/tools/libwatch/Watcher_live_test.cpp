// The built watcher against the Serato simulator, on a display and a network of their own.
#include <gtest/gtest.h>

#include "platform/image/Png.h"
#include "tests/tools/libwatch/Live.h"
// After the project's headers: Xlib's macros clash with their names.
#include <X11/Xlib.h>

namespace marovek {
namespace {

using namespace test;

struct Pointer {
  ::Display* dpy = nullptr;
  explicit Pointer(const std::string& name) { dpy = XOpenDisplay(name.c_str()); }
  ~Pointer() {
    if (dpy) XCloseDisplay(dpy);
  }
  std::pair<int, int> where() {
    ::Window r, c;
    int rx = 0, ry = 0, wx, wy;
    unsigned m;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &r, &c, &rx, &ry, &wx, &wy, &m);
    return {rx, ry};
  }
  void warp(int x, int y) {
    XWarpPointer(dpy, 0, DefaultRootWindow(dpy), 0, 0, 0, 0, x, y);
    XSync(dpy, False);
  }
};

class Live : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(ownNetwork()); }

  void SetUp() override {
    ASSERT_FALSE(display.name.empty());
    home = tempHome();
    ASSERT_TRUE(core.ok());
  }
  void TearDown() override { std::filesystem::remove_all(home); }

  void startSim(SeratoSim& s, const std::string& init = "") {
    SeratoSim::Env env{{"DISPLAY", display.name}};
    if (!init.empty()) env.emplace_back("SERATO_SIM_INIT", init);
    ASSERT_TRUE(s.start(SeratoSim::builtPath(), home, env));
  }
  // Starts the watcher and waits until it reports the focus (the stream runs).
  void startWatcher() {
    watcher = std::make_unique<WatcherProcess>(display.name, home);
    ASSERT_GT(watcher->pid, 0);
    ASSERT_TRUE(core.waitFor("f", 60000ms)) << watcher->stderrText();
  }
  // The list top the watcher found, from where a click lands.
  int listTop() {
    core.send("click 0 0");
    auto c = sim.waitFor("click", 10000ms);
    EXPECT_TRUE(c);
    EXPECT_TRUE(core.waitFor("clicked", 5000ms));
    return c ? static_cast<int>(jsNum((*c)["y"])) : -1;
  }

  // The simulator's next `n` wheel events (fewer at the limit), consumed.
  std::vector<JS> wheels(size_t n, std::chrono::milliseconds limit = 10000ms) {
    std::vector<JS> out;
    auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
      sim.pump();
      for (; sim.seen < sim.events.size(); ++sim.seen)
        if (jsStr(sim.events[sim.seen]["event"]) == "wheel") out.push_back(sim.events[sim.seen]);
      std::this_thread::sleep_for(10ms);
    }
    return out;
  }

  TestDisplay display;
  std::string home;
  Core core;
  SeratoSim sim;
  std::unique_ptr<WatcherProcess> watcher;
};

bool isText(const JS& v, const char* key, const std::string& want) {
  return v[key] && jsStr(v[key]) == want;
}

TEST_F(Live, ReportsFollowTheSimulator) {
  startSim(sim);
  startWatcher();
  // The focus follows the simulator's.
  sim.send("focus c");
  ASSERT_TRUE(core.waitFor("f", 20000ms, [](const JS& v) { return isText(v, "f", "c"); }));
  sim.send("focus t");
  ASSERT_TRUE(core.waitFor("f", 20000ms, [](const JS& v) { return isText(v, "f", "t"); }));

  // Crate rows, Latin and Cyrillic, with the icon class; cursor moves with their count.
  struct Case {
    int row;
    const char* name;
    int s;
  } cases[] = {{0, "House", 0}, {2, "Новинки", 0}, {6, "Пятница", 1}, {7, "Closing", 0}};
  for (const auto& c : cases) {
    sim.send("cursor c " + std::to_string(c.row));
    auto r = core.waitFor("c", 30000ms, [&](const JS& v) { return isText(v, "c", c.name); });
    ASSERT_TRUE(r) << c.name << "\n" << JS(JS::Array(core.got.end() - 5, core.got.end())).text();
    EXPECT_EQ(jsNum((*r)["s"]), c.s) << c.name;
  }
  sim.send("cursor c 8");
  auto move = core.waitFor("cy", 20000ms, [](const JS& v) { return v["n"] != nullptr; });
  ASSERT_TRUE(move);
  EXPECT_EQ(jsNum((*move)["n"]), 1);

  // Track numbers: recognised first, then from the templates; not in database mode.
  for (int row : {4, 5, 4, 11}) {
    sim.send("cursor t " + std::to_string(row));
    ASSERT_TRUE(core.waitFor("t", 30000ms, [&](const JS& v) {
      return !v["c"] && isText(v, "t", std::to_string(row + 1));
    })) << row;
  }
  core.send("db 1");
  core.drain(1000ms);
  sim.send("cursor t 20");
  for (const auto& v : core.drain(4000ms)) EXPECT_FALSE(v["t"] && !v["c"]) << v.text();
  core.send("db 0");
  EXPECT_TRUE(core.waitFor("t", 30000ms, [](const JS& v) { return !v["c"] && isText(v, "t", "21"); }));

  // Rows of an area lie on the simulator's rows.
  const int top = listTop();
  for (const char* area : {"c", "t", "s"}) {
    core.send(std::string("rows ") + area);
    auto r = core.waitFor("rows", 30000ms);
    ASSERT_TRUE(r) << area;
    EXPECT_EQ(jsStr((*r)["area"]), area);
    const auto& rows = *(*r)["rows"]->array();
    EXPECT_GE(rows.size(), 5u) << area;
    for (const auto& row : rows) {
      const int y = static_cast<int>(jsNum((*row.array())[2])) + top;
      const int inRow = (y - 184) % 20;
      EXPECT_TRUE(y >= 184 && inRow >= 3 && inRow <= 16) << area << " " << row.text();
    }
  }
}

TEST_F(Live, ClicksAndScrollsLandInTheListAndPutThePointerBack) {
  startSim(sim, "lists " + std::string(MAROVEK_SOURCE_DIR) + "/tests/tools/libwatch/long-lists.json");
  startWatcher();
  Pointer ptr(display.name);
  ASSERT_TRUE(ptr.dpy);
  ptr.warp(1500, 900);
  const int top = listTop();
  EXPECT_GT(top, 170);
  EXPECT_LT(top, 195);
  EXPECT_EQ(ptr.where(), std::make_pair(1500, 900));

  // Another window takes the focus: the click brings Serato forward first.
  ::Window other = XCreateSimpleWindow(ptr.dpy, DefaultRootWindow(ptr.dpy), 1300, 0, 100, 100, 0, 0, 0);
  XMapRaised(ptr.dpy, other);
  XSync(ptr.dpy, False);
  XSetInputFocus(ptr.dpy, other, RevertToParent, CurrentTime);
  XSync(ptr.dpy, False);
  core.send("click 120 45");
  auto focus = sim.waitFor("focusin", 10000ms);
  ASSERT_TRUE(focus);
  size_t focusAt = sim.seen;
  auto click = sim.waitFor("click", 10000ms);
  ASSERT_TRUE(click);
  EXPECT_GT(sim.seen, focusAt);
  EXPECT_EQ(jsNum((*click)["x"]), 120);
  EXPECT_EQ(jsNum((*click)["y"]), top + 45);
  EXPECT_EQ(jsStr((*click)["list"]), "c");
  EXPECT_EQ((*click)["synthetic"]->boolean(), false);
  EXPECT_TRUE(core.waitFor("clicked", 5000ms));
  EXPECT_EQ(ptr.where(), std::make_pair(1500, 900));

  // Outside the list, not numbers that land anywhere, or from a stranger: nothing.
  int stranger = Socket::bindUdp({.host = "127.0.0.1", .port = 0});
  (void)Socket::sendTo(stranger, "click 120 45", *NetAddress::parse("127.0.0.1", 47405));
  close(stranger);
  for (const char* bad : {"click 1200 45", "click 120 -1", "click nan 45", "click 120 inf", "click 1e300 4"})
    core.send(bad);
  for (const auto& v : core.drain(2000ms)) EXPECT_FALSE(v["clicked"]) << v.text();
  sim.pump();
  for (size_t i = sim.seen; i < sim.events.size(); ++i)
    EXPECT_NE(jsStr(sim.events[i]["event"]), "click") << sim.events[i].text();

  // Scrolls: 25 lines are 25 wheel clicks sent to the list, the pointer stays.
  sim.seen = sim.events.size();
  core.send("scroll c 25");
  ASSERT_TRUE(core.waitFor("scrolled", 10000ms));
  auto expectWheels = [&](size_t n, const char* list, bool synthetic, int lines) {
    auto got = wheels(n);
    ASSERT_EQ(got.size(), n);
    for (const JS& e : got) {
      EXPECT_EQ(jsStr(e["list"]), list);
      EXPECT_EQ(e["synthetic"]->boolean(), synthetic);
      EXPECT_EQ(jsNum(e["lines"]), lines);
    }
  };
  expectWheels(25, "c", true, 1);
  EXPECT_EQ(ptr.where(), std::make_pair(1500, 900));

  // With the pointer moved there (hardware clicks) and back.
  core.send("scrollw t -3");
  ASSERT_TRUE(core.waitFor("scrolled", 10000ms));
  expectWheels(3, "t", false, -1);
  EXPECT_EQ(ptr.where(), std::make_pair(1500, 900));

  // No lines: a reply and no event.
  core.send("scroll c 0");
  ASSERT_TRUE(core.waitFor("scrolled", 10000ms));
  EXPECT_TRUE(wheels(1, 1500ms).empty());

  // A focus click without a crate band goes to row 20 at 7 % of the width; no reply.
  sim.send("cursor c -1");
  core.drain(1500ms);
  sim.seen = sim.events.size();
  core.send("focus c");
  auto fc = sim.waitFor("click", 10000ms);
  ASSERT_TRUE(fc);
  EXPECT_EQ(jsNum((*fc)["x"]), 84);
  EXPECT_EQ(jsNum((*fc)["y"]), top + 20);
  for (const auto& v : core.drain(1500ms)) EXPECT_FALSE(v["clicked"]) << v.text();
}

// The "#" column is read as numbers wherever the list stands: every row's text is its number,
// digits only (no look-alike letter), the single digits at the top included, in screen order.
TEST_F(Live, TheNumberColumnReadsAsTheRowsNumbers) {
  JS::Array tracks;
  for (int i = 1; i <= 1200; ++i) {
    char title[32];
    std::snprintf(title, sizeof title, "Track %04d", i);
    tracks.emplace_back(JS::Object{{"title", title}, {"artist", "Nova"}, {"bpm", 120}, {"n", i}});
  }
  const std::string file = home + "/lists.json";
  std::ofstream(file) << JS(JS::Object{{"crates", JS(JS::Array{JS(JS::Object{{"name", "Big"}})})},
                                       {"tracks", JS(std::move(tracks))}})
                             .text();
  startSim(sim, "lists " + file);
  startWatcher();
  for (int top : {0, 270, 330, 995}) {
    SCOPED_TRACE(top);
    sim.send("scroll t " + std::to_string(top));
    sim.send("cursor t " + std::to_string(top + 3));
    ASSERT_TRUE(core.waitFor("t", 30000ms, [&](const JS& v) { return isText(v, "t", std::to_string(top + 4)); }));
    core.send("rows t");
    auto r = core.waitFor("rows", 30000ms);
    ASSERT_TRUE(r);
    const auto& rows = *(*r)["rows"]->array();
    ASSERT_GE(rows.size(), 10u);
    // The simulator may scroll to keep its cursor in view: the rows run on from the first one
    // read, through the cursor's.
    std::vector<std::string> got, want;
    const int first = top == 0 ? 1 : std::atoi(jsStr((*rows[0].array())[0]).c_str());
    EXPECT_LE(first, top + 4);
    EXPECT_GE(first + static_cast<int>(rows.size()), top + 4);
    int lastY = -1;
    for (const auto& row : rows) {
      const auto& cell = *row.array();
      got.push_back(jsStr(cell[0]));
      want.push_back(std::to_string(first + static_cast<int>(want.size())));
      EXPECT_GT(jsNum(cell[2]), lastY) << row.text();
      lastY = static_cast<int>(jsNum(cell[2]));
    }
    EXPECT_EQ(got, want);
  }
}

TEST_F(Live, AClosedWindowIsReportedOnceAndTheLargerWindowWins) {
  startSim(sim);
  startWatcher();
  // Reads still under way would come after the window's end: wait for a quiet channel first.
  for (int i = 0; i < 15 && !core.drain(2000ms).empty(); ++i) {
  }
  sim.send("hide");
  ASSERT_TRUE(sim.waitFor("hidden"));
  auto gone = core.waitFor("c", 20000ms, [](const JS& v) { return isText(v, "c", ""); });
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->text(), R"({"c":"","t":""})");
  for (const auto& v : core.drain(7000ms)) ADD_FAILURE() << "after the window closed: " << v.text();
  // Back, beside a smaller second window placed first: the larger one is captured.
  SeratoSim small;
  startSim(small, "resize 500 400\nmove 1100 0");
  sim.send("show");
  ASSERT_TRUE(core.waitFor("f", 30000ms)) << watcher->stderrText();
  const int top = listTop();  // answered by the large window
  EXPECT_GT(top, 170);
}

// Only the core's port gets through to the command port: another program's datagrams are
// refused by the system (its next send says so) instead of waiting beside the core's commands.
TEST_F(Live, AnotherProgramsDatagramsAreRefusedAtTheCommandPort) {
  startSim(sim);
  startWatcher();
  const int other =
      Socket::connectUdp({.host = "127.0.0.1"}, *NetAddress::parse("127.0.0.1", 47405));
  ASSERT_GE(other, 0);
  ASSERT_EQ(Socket::send(other, "click 0 0"), 9);
  std::this_thread::sleep_for(100ms);
  EXPECT_LT(Socket::send(other, "click 0 0"), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(other);
  core.send("click 0 0");
  EXPECT_TRUE(core.waitFor("clicked", 5000ms));
}

TEST_F(Live, ALostDisplayIsReportedAndEndsTheWatcherWithStatus2) {
  startSim(sim);
  startWatcher();
  sim.kill();
  display.stop();
  auto err = core.waitFor("err", 20000ms);
  ASSERT_TRUE(err);
  EXPECT_FALSE(jsStr((*err)["err"]).empty());
  EXPECT_EQ(watcher->wait(20000ms), 2);
  EXPECT_NE(watcher->stderrText().find("снимок окна: "), std::string::npos);
}

TEST_F(Live, SnapshotIsTwiceTheWindow) {
  {
    WatcherProcess shot(display.name, home, {"--shot", home + "/none.png"});
    EXPECT_EQ(shot.wait(), 1);
    EXPECT_EQ(shot.stderrText(), "нет окна Serato\n");
  }
  startSim(sim);
  WatcherProcess shot(display.name, home, {"--shot", home + "/shot.png"});
  EXPECT_EQ(shot.wait(), 0);
  EXPECT_EQ(shot.stderrText(), "снимок: " + home + "/shot.png 2400×1600\n");
  auto img = Png::readFile(home + "/shot.png");
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 2400);
  EXPECT_EQ(img->height, 1600);
}

TEST_F(Live, ReplayOfTraceImages) {
  startSim(sim, "lists " + std::string(MAROVEK_SOURCE_DIR) + "/tests/tools/libwatch/long-lists.json");
  const std::string dir = home + "/trace";
  std::filesystem::create_directories(dir);
  auto trace = [&](const std::string& name) {
    sim.send("trace " + dir + "/" + name);
    ASSERT_TRUE(sim.waitFor("traced"));
  };
  sim.send("cursor c 5");
  trace("01.png");
  sim.send("cursor c 6");
  trace("02.png");
  sim.send("scroll c 3");
  sim.send("cursor c 9");
  trace("03.png");
  // Not a trace image: ignored or skipped.
  std::ofstream(dir + "/04.png") << "not a picture";
  std::filesystem::copy_file(dir + "/01.png", dir + "/X.PNG");

  WatcherProcess replay(display.name, home, {"--replay", dir});
  EXPECT_EQ(replay.wait(), 0);
  std::vector<std::string> lines;
  std::istringstream out(replay.stdoutText());
  for (std::string l; std::getline(out, l);)
    if (l[0] == '#' || l.find("\"cy\"") != std::string::npos) lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{"#01.png", R"({"cy":109,"fs":1})", "#02.png",
                                             R"({"cy":129,"n":1,"fs":2})", "#03.png",
                                             R"({"cy":129,"n":3,"fs":3})"}));

  std::filesystem::create_directories(home + "/empty");
  WatcherProcess none(display.name, home, {"--replay", home + "/empty"});
  EXPECT_EQ(none.wait(), 0);
  EXPECT_EQ(none.stdoutText(), "");
}

}  // namespace
}  // namespace marovek

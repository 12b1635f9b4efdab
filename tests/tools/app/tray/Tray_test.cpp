/*
 * Runs the real helper program on an X display beside a tray program and judges it from outside,
 * by its windows and by screen pixels. The fixture builds a throwaway bundle and home, then each
 * test starts the tray first and waits for its window, so the helper's icon has somewhere to dock.
 * From then on the tests steer the helper through the fake core's /status answer, a mouse click or
 * a second start, and poll until the screen shows the result. The two process ids are shared with
 * the teardown, which ends whatever they still name.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <X11/Xlib.h>

#include "platform/Spawn.h"
#include "platform/screen/InputPoster.h"
#include "platform/screen/ScreenCapture.h"
#include "tests/peers/fake_core_api/FakeCoreApi.h"
#include "tests/tools/app/tray/TrayTest.h"

namespace marovek {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string TRAY_BIN = MAROVEK_BINARY_DIR "/bin";

using test::stop;
using test::waitFor;

// The midi flag fills both "cable" and "midi", so status(true, false) describes a paired core with
// no phone attached at all.
std::string status(bool paired, bool midi) {
  return std::string(R"({"dir":"/r","serato":{"running":true,"paired":)") +
         (paired ? "true" : "false") + R"(},"iphone":{"cable":)" + (midi ? "true" : "false") +
         R"(,"midi":)" + (midi ? "true" : "false") +
         R"(,"wifi":[]},"mapping":{"installed":true},"decks":[],"presets":0})";
}

// A helper bundle in a build tree of its own (no move offer, no core to start), a home whose
// set-up is done, a tray, and the fake core on the core's port.
class TrayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(getenv("DISPLAY"));
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/marovek-tray-XXXXXX";
    root = ::mkdtemp(t);
    bundle = root + "/tree/bin";
    fs::create_directories(bundle);
    std::ofstream(root + "/tree/CMakeCache.txt") << "\n";
    fs::copy_file(TRAY_BIN + "/MAROVEK Helper", bundle + "/MAROVEK Helper");
    fs::copy_file(TRAY_BIN + "/Info.plist", bundle + "/Info.plist");
    fs::create_directories(bundle + "/resources");
    home = root + "/home";
    fs::create_directories(home + "/Library/Preferences");
    std::ofstream(home + "/Library/Preferences/com.marovek.helper.plist")
        << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
           R"(<key>setupDone</key><true/></dict></plist>)";
    // Until a test sets another answer, /status fails with 404; this is the state in which both
    // tests expect a red icon.
    core.route("/status", 404, "{}");
    core.route("/presets", 200, R"({"presets":[],"decks":[]})");
    screen = ScreenCapture::open();
    ASSERT_TRUE(screen);
  }
  // Runs even when an assertion in SetUp failed; stop() returns at once for a pid still at 0. The
  // processes end before their bundle, home and log are deleted.
  void TearDown() override {
    stop(helper);
    stop(tray);
    fs::remove_all(root);
  }

  pid_t startHelper(const std::vector<std::string>& args) {
    Spawn::Options o;
    // O_APPEND lets two copies of the helper share one log without overwriting each other's lines.
    o.open(0, "/dev/null", O_RDONLY).open(1, root + "/err", O_WRONLY | O_CREAT | O_APPEND, 0644)
        .open(2, root + "/err", O_WRONLY | O_CREAT | O_APPEND, 0644);
    o.setEnv("HOME", home).setEnv("QT_QPA_PLATFORM", "xcb").setEnv("MAROVEK_NO_ADVERTISE", "1");
    return Spawn::start(bundle + "/MAROVEK Helper", args, o);
  }
  std::optional<ScreenCapture::Window> window(const std::function<bool(const ScreenCapture::Window&)>& pick) {
    for (const auto& w : screen->windows())
      if (pick(w)) return w;
    return std::nullopt;
  }
  // Pixels of the tray's window close to a colour.
  int pixels(uint32_t rgb) {
    // No window or no picture counts as 0 pixels, so a "few pixels left" check proves something
    // only next to a "many pixels" check for another colour.
    auto w = window([](const auto& w) { return w.className == "Trayer" || w.name == "panel"; });
    if (!w) return 0;
    auto img = screen->capture(w->id, {0, 0, w->frame.width, w->frame.height},
                               ScreenCapture::Format::RGBA);
    if (!img) return 0;
    int n = 0;
    // 0xff9500 splits into 255, 149 and 0. Red and orange differ by 90 in green, more than two
    // tolerances of 23, so no pixel counts as both.
    int r = rgb >> 16, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
    for (size_t i = 0; i + 3 < img->pixels.size(); i += 4)
      n += std::abs(img->pixels[i] - r) < 24 && std::abs(img->pixels[i + 1] - g) < 24 &&
           std::abs(img->pixels[i + 2] - b) < 24;
    return n;
  }

  test::FakeCoreApi core{47403};
  std::unique_ptr<ScreenCapture> screen;
  std::string root, bundle, home;
  pid_t tray = 0, helper = 0;
};

const uint32_t RED = 0xff3b30, ORANGE = 0xff9500, GREEN = 0x34c759;

TEST_F(TrayE2E, IconFollowsTheLevelAndAClickOpensThePanel) {
  tray = Spawn::start("/usr/bin/trayer", {"--edge", "top", "--align", "right", "--widthtype",
                                          "request", "--height", "32", "--SetDockType", "true"});
  ASSERT_GT(tray, 0);
  ASSERT_TRUE(waitFor([&] { return window([](const auto& w) { return w.className == "Trayer" || w.name == "panel"; }).has_value(); }, 10s))
      << "no tray window";
  helper = startHelper({});
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(waitFor([&] { return pixels(RED) > 20; }, 20s)) << "the icon does not dock red";

  core.route("/status", 200, status(false, false));
  EXPECT_TRUE(waitFor([&] { return pixels(ORANGE) > 20 && pixels(RED) < 5; }, 15s))
      << "no orange for a reachable unpaired core";
  core.route("/status", 200, status(true, true));
  EXPECT_TRUE(waitFor([&] { return pixels(GREEN) > 20 && pixels(ORANGE) < 5; }, 15s))
      << "no green when paired with MIDI";

  // The icon's own window inside the tray: the only spot of green.
  auto trayWindow = window([](const auto& w) { return w.className == "Trayer" || w.name == "panel"; });
  ASSERT_TRUE(trayWindow);
  auto img = screen->capture(trayWindow->id, {0, 0, trayWindow->frame.width, trayWindow->frame.height},
                             ScreenCapture::Format::RGBA);
  ASSERT_TRUE(img);
  // The click goes to the mean position of the green pixels: x values 10, 11 and 12 add up to 33,
  // and 33 / 3 gives 11. The assertion on n also keeps that division from being by zero.
  long sx = 0, sy = 0, n = 0;
  for (int y = 0; y < img->height; ++y)
    for (int x = 0; x < img->width; ++x) {
      const uint8_t* p = &img->pixels[size_t(y * img->width + x) * 4];
      if (std::abs(p[0] - 0x34) < 24 && std::abs(p[1] - 0xc7) < 24 && std::abs(p[2] - 0x59) < 24) {
        sx += x;
        sy += y;
        ++n;
      }
    }
  ASSERT_GT(n, 0);
  auto input = InputPoster::open();
  ASSERT_TRUE(input);
  // The panel is a popup (not a managed window): it shows as lit pixels under the tray, where
  // the bare screen is black.
  auto lit = [&] {
    Display* d = XOpenDisplay(nullptr);
    uint64_t root = DefaultRootWindow(d);
    int width = DisplayWidth(d, DefaultScreen(d)), height = DisplayHeight(d, DefaultScreen(d));
    XCloseDisplay(d);
    // Starts at y = 40 to stay below the 32-pixel tray, whose red alone (255 + 59 + 48 = 362)
    // would pass the brightness limit of 300.
    auto shot = screen->capture(root, {0, 40, width, std::min(height - 40, 300)},
                                ScreenCapture::Format::RGBA);
    long n = 0;
    if (shot)
      for (size_t i = 0; i + 3 < shot->pixels.size(); i += 4)
        n += shot->pixels[i] + shot->pixels[i + 1] + shot->pixels[i + 2] > 300;
    return n;
  };
  // The dark strip before the click is the baseline that ties the later pixels to the click.
  EXPECT_LT(lit(), 100);
  // The mean is relative to the tray window, so the window's origin is added to get screen
  // coordinates.
  input->click({trayWindow->frame.x + int(sx / n), trayWindow->frame.y + int(sy / n)});
  EXPECT_TRUE(waitFor([&] { return lit() > 20000; }, 10s)) << "no panel after a click";
}

// "-window" opens the main window; this second start also quits the first copy.
TEST_F(TrayE2E, WindowArgumentOpensTheMainWindowAndQuitsTheFirstCopy) {
  tray = Spawn::start("/usr/bin/trayer", {"--edge", "top", "--SetDockType", "true"});
  ASSERT_TRUE(waitFor([&] { return window([](const auto& w) { return w.className == "Trayer" || w.name == "panel"; }).has_value(); }, 10s));
  helper = startHelper({});
  ASSERT_TRUE(waitFor([&] { return pixels(RED) > 20; }, 20s));
  EXPECT_FALSE(window([](const auto& w) { return w.name == "MAROVEK Helper"; }));
  // helper is about to be overwritten, and the first pid is still needed to see that copy exit.
  pid_t first = helper;
  // The second copy ends the first once it has started; on a loaded machine that start is slow.
  helper = startHelper({"-window"});
  // With WNOHANG, waitpid gives 0 while the copy runs and its pid once, when it is reaped; waitFor
  // stops at that first success.
  EXPECT_TRUE(waitFor([&] { return ::waitpid(first, nullptr, WNOHANG) == first; }, 30s))
      << "the first copy still runs";
  std::optional<ScreenCapture::Window> main;
  // The assignment inside the condition keeps the window that was found for the size check below.
  EXPECT_TRUE(waitFor([&] { return (main = window([](const auto& w) { return w.name == "MAROVEK Helper"; })).has_value(); }, 20s))
      << "no main window";
  // On the display, with the program's own views, it opens at its size.
  if (main) {
    EXPECT_EQ(std::make_pair(main->frame.width, main->frame.height), std::make_pair(980, 560));
  }
}

}  // namespace
}  // namespace marovek

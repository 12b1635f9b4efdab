// The first run as a new user meets it, on an X display with a system tray: only the set-up
// window shows, what it says names no other platform (read back from the screen), and pressing
// its primary button page after page reaches the end.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/Spawn.h"
#include "platform/image/Png.h"
#include "platform/ocr/TextRecognizer.h"
#include "platform/screen/InputPoster.h"
#include "platform/screen/ScreenCapture.h"
#include "tests/peers/fake_core_api/FakeCoreApi.h"
#include "tests/tools/app/tray/TrayTest.h"

namespace marovek {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string BIN = MAROVEK_BINARY_DIR "/bin";
const std::string SHOTS = MAROVEK_BINARY_DIR "/tests/artifacts/app-first-run";
const char* const SETUP = "Set Up MAROVEK Helper";

using test::stop;
using test::waitFor;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The recogniser's worker threads spin while they wait and stall a loaded machine; their number
// is fixed when the process starts, so the test program starts itself again with one.
const bool oneThread = [] {
  std::string cmdline = slurp("/proc/self/cmdline");
  std::vector<std::string> args;
  for (size_t at = 0; at < cmdline.size();) {
    size_t end = cmdline.find('\0', at);
    args.push_back(cmdline.substr(at, end - at));
    at = end == std::string::npos ? cmdline.size() : end + 1;
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  TextRecognizer::oneThread(argv.data());
  return true;
}();


// What a window shows, read back: its lines with their boxes in window pixels.
struct Seen {
  struct Line {
    std::string text;
    int x, y, width, height;
  };
  std::vector<Line> lines;
  std::string all() const {
    std::string out;
    for (const auto& l : lines) out += l.text + "\n";
    return out;
  }
  // The primary button (tinted orange or grey, bottom right): its middle and its tint.
  std::optional<InputPoster::Point> button;
  bool orange = false;
};

class FirstRunE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(getenv("DISPLAY"));
    char t[] = "/tmp/marovek-first-run-XXXXXX";
    root = ::mkdtemp(t);
    // A build tree's bundle of its own: no move is offered and no core starts.
    bundle = root + "/tree/bin";
    fs::create_directories(bundle + "/resources");
    std::ofstream(root + "/tree/CMakeCache.txt") << "\n";
    fs::copy_file(BIN + "/MAROVEK Helper", bundle + "/MAROVEK Helper");
    fs::copy_file(BIN + "/Info.plist", bundle + "/Info.plist");
    home = root + "/home";  // a fresh home: nothing of the app's is there yet
    fs::create_directories(home);
    core.route("/status", 404, "{}");
    screen = ScreenCapture::open();
    input = InputPoster::open();
    ocr = TextRecognizer::open("eng");
    ASSERT_TRUE(screen && input && ocr);
    fs::create_directories(SHOTS);
  }
  void TearDown() override {
    stop(helper);
    stop(tray);
    fs::remove_all(root);
  }

  std::vector<ScreenCapture::Window> helperWindows() {
    std::vector<ScreenCapture::Window> out;
    for (const auto& w : screen->windows())
      if (w.className != "Trayer" && w.name != "panel" && w.frame.width > 1 && w.frame.height > 1)
        out.push_back(w);
    return out;
  }
  std::optional<ScreenCapture::Window> setupWindow() {
    for (const auto& w : helperWindows())
      if (w.name == SETUP) return w;
    return std::nullopt;
  }
  // The window's picture, kept as a PNG, and its text read back; the primary button found by
  // its tint (its small white title reads too poorly to tell it).
  Seen read(const ScreenCapture::Window& w, const std::string& shot) {
    Seen seen;
    auto img = screen->capture(w.id, {0, 0, w.frame.width, w.frame.height});
    if (!img) return seen;
    if (auto png = Png::encodeBgra(img->pixels.data(), img->width, img->height, img->width * 4))
      Png::writeFile(SHOTS + "/" + shot + ".png", *png);
    const int W = img->width, H = img->height;
    auto px = [&](int x, int y) { return &img->pixels[(size_t(y) * W + x) * 4]; };
    std::vector<uint8_t> gray(size_t(W) * H);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const uint8_t* p = px(x, y);
        gray[size_t(y) * W + x] = uint8_t((29 * p[0] + 150 * p[1] + 77 * p[2]) >> 8);
      }
    for (const auto& line : ocr->recognize(gray.data(), W, H, W, 2))
      seen.lines.push_back({line.text, 0, 0, 0, 0});
    auto tinted = [&](int x, int y) {
      const uint8_t* p = px(x, y);  // B, G, R
      bool orange = std::abs(p[2] - 0xff) < 30 && std::abs(p[1] - 0x95) < 30 && p[0] < 40;
      bool grey = std::abs(p[2] - 0x8e) < 12 && std::abs(p[1] - 0x8e) < 12 &&
                  std::abs(p[0] - 0x93) < 12;
      return orange || grey;
    };
    int x0 = W, y0 = H, x1 = -1, y1 = -1, orange = 0;
    for (int y = H - 90; y < H; ++y)
      for (int x = W / 2; x < W; ++x)
        if (tinted(x, y)) {
          orange += px(x, y)[0] < 40;
          x0 = std::min(x0, x), x1 = std::max(x1, x);
          y0 = std::min(y0, y), y1 = std::max(y1, y);
        }
    if (x1 < x0 || y1 < y0) return seen;
    seen.button = InputPoster::Point{(x0 + x1) / 2, (y0 + y1) / 2};
    seen.orange = orange > (x1 - x0 + 1) * (y1 - y0 + 1) / 2;
    return seen;
  }

  test::FakeCoreApi core{47403};
  std::unique_ptr<ScreenCapture> screen;
  std::unique_ptr<InputPoster> input;
  std::unique_ptr<TextRecognizer> ocr;
  std::string root, bundle, home;
  pid_t tray = 0, helper = 0;
};

TEST_F(FirstRunE2E, OnlyTheSetUpWindowShowsAndItsPagesLeadToTheEnd) {
  tray = Spawn::start("/usr/bin/trayer", {"--edge", "top", "--align", "right", "--widthtype",
                                          "request", "--height", "32", "--SetDockType", "true"});
  ASSERT_GT(tray, 0);
  ASSERT_TRUE(waitFor([&] { return !screen->windows().empty(); }, 10s)) << "no tray";
  Spawn::Options o;
  o.open(0, "/dev/null", O_RDONLY)
      .open(1, root + "/err", O_WRONLY | O_CREAT | O_APPEND, 0644)
      .open(2, root + "/err", O_WRONLY | O_CREAT | O_APPEND, 0644);
  o.setEnv("HOME", home).setEnv("XDG_CONFIG_HOME", home + "/.config")
      .setEnv("QT_QPA_PLATFORM", "xcb").setEnv("MAROVEK_NO_ADVERTISE", "1");
  helper = Spawn::start(bundle + "/MAROVEK Helper", {}, o);
  ASSERT_GT(helper, 0);
  ASSERT_TRUE(waitFor([&] { return setupWindow().has_value(); }, 30s))
      << "no set-up window\n" << slurp(root + "/err");
  // Give a main window, had one been opened as well, the time to show.
  std::this_thread::sleep_for(1s);
  std::vector<std::string> names;
  for (const auto& w : helperWindows()) names.push_back(w.name + " (" + w.className + ")");
  EXPECT_EQ(names, std::vector<std::string>{std::string(SETUP) + " (" +
                                            setupWindow()->className + ")"});

  // Each page in turn: read from the screen, nothing naming another platform, then its primary
  // button pressed where it is seen.
  const std::regex other(R"(\bMac\b|macOS|System Settings|Finder|\bDock\b)");
  // The primary button is orange for "Continue" and "Finish", grey for "Skip for now".
  enum Tint { ORANGE, GREY, EITHER };
  struct Page {
    const char* marker;  // words only this page shows
    Tint button;
  } pages[] = {
      {"Welcome to", ORANGE},       {"Accessibility", EITHER},
      {"Automation", EITHER},       {"Screen Recording", EITHER},
      {"MIDI mapping", GREY},  // no core: nothing is installed
      {"Connect your iPhone", GREY}, {"all set", ORANGE},
  };
  int n = 0;
  for (const Page& page : pages) {
    SCOPED_TRACE(page.marker);
    Seen seen;
    std::optional<ScreenCapture::Window> w;
    ASSERT_TRUE(waitFor(
        [&] {
          w = setupWindow();
          if (!w) return false;
          seen = read(*w, "page-" + std::to_string(n));
          return seen.all().find(page.marker) != std::string::npos && seen.button;
        },
        20s))
        << "page not shown; the screen reads:\n" << seen.all();
    EXPECT_FALSE(std::regex_search(seen.all(), other)) << seen.all();
    if (page.button != EITHER) {
      EXPECT_EQ(seen.orange, page.button == ORANGE);
    }
    input->click({w->frame.x + seen.button->x, w->frame.y + seen.button->y});
    ++n;
  }
  EXPECT_TRUE(waitFor([&] { return !setupWindow(); }, 20s)) << "Finish did not close the window";
  // The fresh home got the keystroke service's first note, in a log folder of this user's alone.
  const std::string logs = home + "/Library/Logs";
  EXPECT_NE(slurp(logs + "/tarnwick-helper.log").find("клавиши: готов (127.0.0.1:47402)"),
            std::string::npos)
      << slurp(logs + "/tarnwick-helper.log");
  EXPECT_EQ(fs::status(logs).permissions() & fs::perms::all, fs::perms::owner_all);
  std::string defaults = slurp(home + "/Library/Preferences/com.marovek.helper.plist");
  EXPECT_TRUE(std::regex_search(defaults, std::regex(R"(<key>setupDone</key>\s*<true/>)")))
      << defaults;
}

}  // namespace
}  // namespace marovek

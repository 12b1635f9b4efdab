#include "platform/screen/ScreenCapture.h"

// gtest first: Xlib's macros (None, Bool) clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on
#include <unistd.h>

#include <array>
#include <string>

namespace marovek {
namespace {

// Many test programs talk to the one test display at once; a refused connection is retried.
template <typename F>
auto retry(F&& open) {
  auto r = open();
  for (int i = 0; i < 30 && !r; ++i) {
    usleep(100000);
    r = open();
  }
  return r;
}

// A 80 × 60 window of four 40 × 30 quadrants: red, green (top), blue, white (bottom).
class TestWindow {
 public:
  static constexpr int W = 80, H = 60;

  TestWindow(const std::string& name, int x, int y) {
    dpy_ = retry([] { return XOpenDisplay(nullptr); });
    if (!dpy_) return;
    int scr = DefaultScreen(dpy_);
    ::Window root = RootWindow(dpy_, scr);
    // The pattern is the window's background, so the server repaints it whenever another
    // test's window has covered it for a while.
    Pixmap pm = XCreatePixmap(dpy_, root, W, H, DefaultDepth(dpy_, scr));
    GC gc = XCreateGC(dpy_, pm, 0, nullptr);
    const unsigned long colours[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    for (int q = 0; q < 4; ++q) {
      XSetForeground(dpy_, gc, colours[q]);
      XFillRectangle(dpy_, pm, gc, (q % 2) * 40, (q / 2) * 30, 40, 30);
    }
    XFreeGC(dpy_, gc);
    XSetWindowAttributes attrs{};
    attrs.background_pixmap = pm;
    attrs.event_mask = ExposureMask;
    win_ = XCreateWindow(dpy_, root, x, y, W, H, 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWBackPixmap | CWEventMask, &attrs);
    XFreePixmap(dpy_, pm);
    XStoreName(dpy_, win_, name.c_str());
    XClassHint hint{const_cast<char*>("test"), const_cast<char*>("Pattern Maker")};
    XSetClassHint(dpy_, win_, &hint);
    XMapRaised(dpy_, win_);
    for (XEvent ev;;) {
      XNextEvent(dpy_, &ev);
      if (ev.type == Expose) break;
    }
    XSync(dpy_, False);
  }
  // On top of other tests' windows, so that what the screen shows is this window.
  void raise() {
    XRaiseWindow(dpy_, win_);
    XSync(dpy_, False);
  }
  ~TestWindow() {
    if (!dpy_) return;
    if (win_) XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ && win_; }
  void destroy() {
    XDestroyWindow(dpy_, win_);
    XSync(dpy_, False);
    win_ = 0;
  }
  void unmap() {
    XUnmapWindow(dpy_, win_);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_ = nullptr;
  ::Window win_ = 0;
};

std::string uniqueName(const char* base) {
  return base + std::string(" ") + std::to_string(getpid());
}

std::array<uint8_t, 4> px(const ScreenCapture::Image& img, int x, int y) {
  const uint8_t* p = img.pixels.data() + (static_cast<size_t>(y) * img.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

class ScreenCaptureTest : public ::testing::TestWithParam<bool> {};

TEST_P(ScreenCaptureTest, FindsWindowByNameAndCapturesAreaInBothByteOrders) {
  const std::string name = uniqueName("Serato DJ Pro") + (GetParam() ? " shm" : " plain");
  TestWindow tw(name, GetParam() ? 100 : 300, 44);
  ASSERT_TRUE(tw.ok()) << "no X display";
  TestWindow decoy(name + " 2", GetParam() ? 500 : 700,
                   10);  // a longer title with the same start is not a match

  auto sc = retry([] { return ScreenCapture::open("", GetParam()); });
  ASSERT_TRUE(sc);
  if (GetParam()) {
    EXPECT_TRUE(sc->usesShm()) << "Xvfb offers MIT-SHM";
  }
  auto w = sc->findWindow(name);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->name, name);
  EXPECT_EQ(w->className, "Pattern Maker");
  EXPECT_EQ(w->frame,
            (ScreenCapture::Rect{GetParam() ? 100 : 300, 44, TestWindow::W, TestWindow::H}));
  EXPECT_FALSE(sc->findWindow(uniqueName("Serato DJ")));

  // An area straddling all four quadrants, captured twice so the kept shared image is reused.
  for (int round = 0; round < 2; ++round) {
    tw.raise();
    auto bgra = sc->capture(w->id, {30, 20, 20, 20});
    ASSERT_TRUE(bgra);
    ASSERT_EQ(bgra->width, 20);
    ASSERT_EQ(bgra->height, 20);
    ASSERT_EQ(bgra->pixels.size(), 20u * 20 * 4);
    struct Case {
      int x, y;
      std::array<uint8_t, 4> bgra;
    } cases[] = {
        {0, 0, {0, 0, 255, 255}},        // red
        {9, 9, {0, 0, 255, 255}},        // last red pixel
        {10, 0, {0, 255, 0, 255}},       // green
        {0, 10, {255, 0, 0, 255}},       // blue
        {19, 19, {255, 255, 255, 255}},  // white
    };
    for (const auto& c : cases) EXPECT_EQ(px(*bgra, c.x, c.y), c.bgra) << c.x << "," << c.y;
  }
  tw.raise();
  auto rgba = sc->capture(w->id, {0, 0, 1, 1}, ScreenCapture::Format::RGBA);
  ASSERT_TRUE(rgba);
  EXPECT_EQ(px(*rgba, 0, 0), (std::array<uint8_t, 4>{255, 0, 0, 255}));
}

// Scribbles over the stack a caller's frame below it used.
__attribute__((noinline)) int scribble() {
  volatile uint8_t junk[8192];
  for (size_t i = 0; i < sizeof junk; ++i) junk[i] = static_cast<uint8_t>(0xA5 ^ i);
  return junk[100];
}

TEST_P(ScreenCaptureTest, OneImageReusedForAreasOfChangingSize) {
  const std::string name = uniqueName("reuse") + (GetParam() ? " shm" : " plain");
  TestWindow tw(name, GetParam() ? 100 : 300, 300);
  ASSERT_TRUE(tw.ok()) << "no X display";
  auto sc = retry([] { return ScreenCapture::open("", GetParam()); });
  ASSERT_TRUE(sc);
  auto w = sc->findWindow(name);
  ASSERT_TRUE(w);
  // The poller's way: one image, filled again and again; between captures the stack is
  // overwritten, as by whatever else the caller runs.
  struct Case {
    ScreenCapture::Rect area;
    std::array<uint8_t, 4> first, last;  // top-left and bottom-right pixels
  } cases[] = {
      {{0, 0, 40, 30}, {0, 0, 255, 255}, {0, 0, 255, 255}},            // red
      {{30, 20, 20, 20}, {0, 0, 255, 255}, {255, 255, 255, 255}},      // red to white
      {{30, 20, 20, 20}, {0, 0, 255, 255}, {255, 255, 255, 255}},      // the same again
      {{40, 30, 40, 30}, {255, 255, 255, 255}, {255, 255, 255, 255}},  // white
      {{0, 30, 80, 30}, {255, 0, 0, 255}, {255, 255, 255, 255}},       // blue to white
  };
  ScreenCapture::Image img;
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      tw.raise();
      ASSERT_TRUE(sc->capture(w->id, c.area, img)) << c.area.x << "," << c.area.y;
      EXPECT_EQ(scribble(), 0xA5 ^ 100);
      ASSERT_EQ(img.width, c.area.width);
      ASSERT_EQ(img.height, c.area.height);
      ASSERT_EQ(img.pixels.size(), static_cast<size_t>(c.area.width) * c.area.height * 4);
      EXPECT_EQ(px(img, 0, 0), c.first) << c.area.x << "," << c.area.y;
      EXPECT_EQ(px(img, img.width - 1, img.height - 1), c.last) << c.area.x << "," << c.area.y;
    }
  }
  if (GetParam()) {
    EXPECT_TRUE(sc->usesShm());
  }
  EXPECT_FALSE(sc->capture(w->id, {80, 0, 10, 10}, img));  // outside: nothing
}

INSTANTIATE_TEST_SUITE_P(Paths, ScreenCaptureTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Shm" : "GetImage"; });

TEST(ScreenCapture, ClipsToWindowAndRefusesEmptyAreas) {
  TestWindow tw(uniqueName("clip"), 900, 44);
  ASSERT_TRUE(tw.ok());
  auto sc = retry([] { return ScreenCapture::open(); });
  ASSERT_TRUE(sc);
  auto w = sc->findWindow(uniqueName("clip"));
  ASSERT_TRUE(w);
  struct Case {
    ScreenCapture::Rect area;
    int width, height;  // 0: nothing captured
  } cases[] = {
      {{70, 50, 100, 100}, 10, 10}, {{-5, -5, 10, 10}, 5, 5}, {{80, 0, 10, 10}, 0, 0},
      {{0, 0, 0, 10}, 0, 0},        {{0, 0, -3, 10}, 0, 0},   {{2147483600, 0, 100, 10}, 0, 0},
  };
  for (const auto& c : cases) {
    auto img = sc->capture(w->id, c.area);
    if (c.width == 0) {
      EXPECT_FALSE(img) << c.area.x;
      continue;
    }
    ASSERT_TRUE(img) << c.area.x;
    EXPECT_EQ(img->width, c.width);
    EXPECT_EQ(img->height, c.height);
  }
}

TEST(ScreenCapture, GoneOrHiddenWindowsAreNotCaptured) {
  const std::string name = uniqueName("vanishing");
  TestWindow tw(name, 1100, 44);
  ASSERT_TRUE(tw.ok());
  auto sc = retry([] { return ScreenCapture::open(); });
  ASSERT_TRUE(sc);
  auto w = sc->findWindow(name);
  ASSERT_TRUE(w);
  tw.unmap();
  EXPECT_FALSE(sc->findWindow(name));
  EXPECT_FALSE(sc->capture(w->id, {0, 0, 10, 10}));
  tw.destroy();
  EXPECT_FALSE(sc->capture(w->id, {0, 0, 10, 10}));
  EXPECT_FALSE(sc->capture(0x7FFFFFF, {0, 0, 10, 10}));
  EXPECT_FALSE(sc->capture(0, {0, 0, 1, 1}));
}

TEST(ScreenCapture, NoDisplayGivesNoCapturer) { EXPECT_FALSE(ScreenCapture::open(":4321")); }

}  // namespace
}  // namespace marovek

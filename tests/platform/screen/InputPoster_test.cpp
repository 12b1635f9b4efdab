#include "platform/screen/InputPoster.h"

// gtest first: Xlib's macros (None, Bool) clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
// clang-format on

#include <chrono>
#include <thread>

namespace marovek {
namespace {

// A window on the test's own display that records what reaches it.
class Target {
 public:
  Target() {
    dpy = XOpenDisplay(nullptr);
    if (!dpy) return;
    win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 100, 100, 200, 150, 0, 0, 0);
    XSelectInput(dpy, win, ExposureMask | KeyPressMask | ButtonPressMask | FocusChangeMask);
    XMapRaised(dpy, win);
    for (XEvent ev;;) {
      XNextEvent(dpy, &ev);
      if (ev.type == Expose) break;
    }
  }
  ~Target() {
    if (dpy) XCloseDisplay(dpy);
  }
  // The next event of a type within a second.
  std::optional<XEvent> next(int type) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
      while (XPending(dpy)) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == type) return ev;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }
  ::Display* dpy = nullptr;
  ::Window win = 0;
};

TEST(InputPoster, PointerClicksWheelKeysAndFocus) {
  auto in = InputPoster::open();
  ASSERT_TRUE(in);
  Target t;
  ASSERT_TRUE(t.dpy);

  in->warp({10, 20});
  EXPECT_EQ(in->pointer(), (InputPoster::Point{10, 20}));

  // Activation without a window manager: raise and focus.
  EXPECT_FALSE(in->isActive(t.win));
  in->activate(t.win);
  EXPECT_TRUE(in->isActive(t.win));
  EXPECT_EQ(in->activeWindow(), t.win);
  ASSERT_TRUE(t.next(FocusIn));

  in->click({150, 130});
  auto click = t.next(ButtonPress);
  ASSERT_TRUE(click);
  EXPECT_EQ(click->xbutton.button, 1u);
  EXPECT_EQ(click->xbutton.x, 50);
  EXPECT_EQ(click->xbutton.y, 30);
  EXPECT_FALSE(click->xbutton.send_event);
  EXPECT_EQ(in->pointer(), (InputPoster::Point{150, 130}));

  in->warp({10, 20});
  in->sendWheel({120, 110}, -2);  // button 5 twice, the pointer left alone
  for (int i = 0; i < 2; ++i) {
    auto w = t.next(ButtonPress);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->xbutton.button, 5u);
    EXPECT_TRUE(w->xbutton.send_event);
    EXPECT_EQ(w->xbutton.x, 20);
  }
  EXPECT_EQ(in->pointer(), (InputPoster::Point{10, 20}));

  in->wheel({130, 120}, 1);
  auto hw = t.next(ButtonPress);
  ASSERT_TRUE(hw);
  EXPECT_EQ(hw->xbutton.button, 4u);
  EXPECT_FALSE(hw->xbutton.send_event);

  // Keys go to the focused window; the modifiers are held around the key.
  ASSERT_TRUE(in->key(XK_f, {XK_Control_L}));
  auto k = t.next(KeyPress);
  ASSERT_TRUE(k);
  EXPECT_EQ(XLookupKeysym(&k->xkey, 0), static_cast<KeySym>(XK_Control_L));
  k = t.next(KeyPress);
  ASSERT_TRUE(k);
  EXPECT_EQ(XLookupKeysym(&k->xkey, 0), static_cast<KeySym>(XK_f));
  EXPECT_TRUE(k->xkey.state & ControlMask);
  EXPECT_FALSE(in->key(0x7FFFFFF0u));  // no key for it
}

}  // namespace
}  // namespace marovek

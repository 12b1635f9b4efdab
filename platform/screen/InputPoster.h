#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace marovek {

class Queue;

// Synthetic input and focus on the X display (in place of Quartz events): pointer moves,
// clicks, wheel lines and keys through XTest, wheel events sent to the window under a point,
// and the active window. It has its own display connection and a serial queue: every call
// runs there, in call order, so posts from any thread never interleave. Calls wait for their
// work; pass them from a queue that may block briefly.
//
//   auto in = InputPoster::open();
//   auto back = in->pointer();
//   in->click({220, 395});
//   if (back) in->warp(*back);
class InputPoster {
 public:
  struct Point {
    int x = 0, y = 0;
    bool operator==(const Point&) const = default;
  };
  // X keysyms of modifier keys held around a key press (e.g. XK_Control_L).
  using Keysyms = std::vector<uint32_t>;

  ~InputPoster();
  InputPoster(const InputPoster&) = delete;
  InputPoster& operator=(const InputPoster&) = delete;

  // Connects to `display` (empty: $DISPLAY). Null without a display or without XTest.
  static std::unique_ptr<InputPoster> open(const std::string& display = "");

  // Where the pointer is, in root coordinates; nothing when it cannot be read.
  std::optional<Point> pointer();
  // Moves the pointer without a button or key event (XWarpPointer).
  void warp(Point p);
  // Moves the pointer to p as the hardware would, then presses and releases `button`.
  void click(Point p, int button = 1);
  // A button alone, at the pointer.
  void button(int button, bool down);
  // `lines` wheel lines at p as hardware clicks: the pointer moves to p, then one click of
  // button 4 per line for positive lines, of button 5 for negative ones.
  void wheel(Point p, int lines);
  // `lines` wheel lines sent with XSendEvent to the window under p, leaving the pointer alone.
  void sendWheel(Point p, int lines);
  // A key (keysym) pressed and released, the modifiers held around it. False when the
  // keyboard has no key for the keysym.
  bool key(uint32_t keysym, const Keysyms& modifiers = {});
  // One key down or up alone.
  bool keyEvent(uint32_t keysym, bool down);

  // A key down or up of any keysym: one the keyboard has no key for is bound to a spare
  // keycode first and stays bound until restoreKeys. False when no keycode is left.
  bool press(uint32_t keysym, bool down);
  // One character typed: press and release of its keysym (bound like press), with Shift held
  // when the keysym sits on the key's shifted level.
  bool type(uint32_t keysym);
  // Binds, at once, the keysyms of the list that the keyboard lacks (as press would), so the
  // map changes before the first key of a sequence rather than between its keys.
  void bind(const std::vector<uint32_t>& keysyms);
  // Gives the spare keycodes bound by press, type and bind their empty map back.
  void restoreKeys();

  // The first viewable top-level window whose WM_CLASS class is `className` (the client window
  // under any frame); 0 when none.
  uint64_t findClass(const std::string& className);
  // The program in front: the WM_CLASS class of the active window or its nearest ancestor that
  // has one, else the title; "" when there is no active window or it has neither.
  std::string activeName();
  // Raises a window and sets the input focus on it directly, past any window manager.
  void raiseAndFocus(uint64_t window);
  // True when another client holds a grab of the keyboard (keys then reach only that client).
  bool keyboardGrabbed();

  // The window that has the keyboard: _NET_ACTIVE_WINDOW when a window manager keeps it, else
  // the input focus. 0 when none.
  uint64_t activeWindow();
  // True when the active window is `window` or lies inside it.
  bool isActive(uint64_t window);
  // Brings a top-level window to the front with the input focus: a _NET_ACTIVE_WINDOW request
  // where a window manager offers it, else raise and set the focus.
  void activate(uint64_t window);

 private:
  InputPoster() = default;
  struct State;
  std::unique_ptr<State> state_;
  std::shared_ptr<Queue> queue_;
};

// Called once when a display connection of this process breaks (the server went away), with a
// description; the process then ends with `status`. Without a handler Xlib's own ends it.
void onDisplayLost(void (*handler)(const char* description), int status);

}  // namespace marovek

/*
 * Turns method calls into X requests: each public method packs its Xlib work into a block and runs
 * it with queue_->sync, so the block can write its result straight into the caller's locals. State
 * holds the connection, the root window, two atoms and the table of temporarily bound keysyms, and
 * its helpers expect to run inside such a block. Keys, buttons and motion go out through XTest,
 * while sendWheel builds button events and sends them to a window. No events are read here, so
 * posting methods end with XSync to push their requests out, and a changed keyboard map must be
 * reported to Xlib by hand.
 */
#include "platform/screen/InputPoster.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "platform/Queue.h"
#include "platform/screen/XErrors.h"

namespace marovek {

namespace {

// Atomic because displayLost runs on whichever thread happens to be using the connection when it
// breaks.
std::atomic<void (*)(const char*)> lostHandler{nullptr};
std::atomic<int> lostStatus{1};

// Xlib calls this when a connection fails and does not expect to carry on afterwards, so it ends
// the process itself. The handler runs first, with a text cut to the buffer's size.
int displayLost(Display* d) {
  char text[256];
  std::snprintf(text, sizeof text, "соединение с дисплеем %s потеряно", d ? DisplayString(d) : "");
  if (auto h = lostHandler.load()) h(text);
  std::fflush(stderr);
  // _exit skips atexit handlers and static destructors, which might use the dead connection. It
  // flushes no stdio buffers either, hence the fflush before it.
  _exit(lostStatus.load());
}

}  // namespace

// Applies to the whole process, not to one connection. The status is stored before the handler, so
// a loss that sees the new handler also sees its status.
void onDisplayLost(void (*handler)(const char*), int status) {
  lostStatus.store(status);
  lostHandler.store(handler);
  XSetIOErrorHandler(displayLost);
}

struct InputPoster::State {
  Display* dpy = nullptr;
  ::Window root = 0;
  Atom netActive = None, netSupported = None;

  // Looks for _NET_ACTIVE_WINDOW in the root's _NET_SUPPORTED list. The property is read again on
  // each call, so a window manager started later is noticed. At most 4096 atoms are fetched.
  bool wmOffersActivation() {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    bool offers = false;
    if (XGetWindowProperty(dpy, root, netSupported, 0, 4096, False, XA_ATOM, &type, &format, &n,
                           &after, &data) == Success &&
        data && format == 32) {
      // Xlib returns format 32 items as C longs, 8 bytes each on 64-bit Linux, which is also the
      // size of Atom. That is why indexing by Atom is right although the protocol sends 4 bytes
      // per item.
      auto* atoms = reinterpret_cast<Atom*>(data);
      for (unsigned long i = 0; i < n && !offers; ++i) offers = atoms[i] == netActive;
    }
    if (data) XFree(data);
    return offers;
  }

  ::Window active() {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    ::Window w = 0;
    if (XGetWindowProperty(dpy, root, netActive, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                           &data) == Success &&
        data && format == 32 && n == 1)
      w = *reinterpret_cast<::Window*>(data);
    if (data) XFree(data);
    // A missing property or a stored 0 falls through to the input focus.
    if (w) return w;
    int revert = 0;
    XGetInputFocus(dpy, &w, &revert);
    // PointerRoot and None are focus modes rather than windows, so both are reported as 0.
    if (w == PointerRoot || w == None) return 0;
    return w;
  }

  // `w` is `outer` or lies inside it.
  bool inside(::Window w, ::Window outer) {
    // Climbs from w through its parents, one server round trip per level. The limit of 64 keeps
    // the loop finite even if windows are reparented meanwhile.
    for (int depth = 0; w && depth < 64; ++depth) {
      if (w == outer) return true;
      ::Window r = 0, parent = 0, *kids = nullptr;
      unsigned n = 0;
      if (!XQueryTree(dpy, w, &r, &parent, &kids, &n)) return false;
      if (kids) XFree(kids);
      // w is a top-level window here and did not match, so the climb stops before the root.
      if (parent == r) return false;
      w = parent;
    }
    return false;
  }

  // The deepest viewable window under a root point.
  ::Window under(int x, int y, int& wx, int& wy) {
    ::Window from = root, child = 0, found = root;
    int sx = x, sy = y;
    wx = x;
    wy = y;
    // Each pass translates the root point into `from` and learns which child contains it. With a
    // top-level window at (400,250) and the point (500,300), the first pass gives (500,300) and
    // that child, the second (100,50) inside it. The source is the root each time, so offsets do
    // not add up.
    for (int depth = 0; depth < 64; ++depth) {
      int tx = 0, ty = 0;
      if (!XTranslateCoordinates(dpy, root, from, sx, sy, &tx, &ty, &child)) break;
      wx = tx;
      wy = ty;
      // Updated together with wx and wy, and only after a successful translation. If a child
      // vanishes during the descent, the result is its parent with matching coordinates.
      found = from;
      if (!child) break;
      from = child;
    }
    return found;
  }

  // Keysyms bound by press and type to keycodes that had none.
  std::map<KeySym, KeyCode> bound;

  // Xlib answers keysym questions from a copy of the map that only events refresh, and this
  // connection reads none: the copy is dropped by hand after each change.
  void forgetMap(KeyCode code) {
    XMappingEvent me{};
    me.type = MappingNotify;
    me.display = dpy;
    me.request = MappingKeyboard;
    me.first_keycode = code;
    me.count = 1;
    XRefreshKeyboardMapping(&me);
  }

  // Picks the highest keycode that has no keysym in any column, or 0 when there is none.
  KeyCode spare() {
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(dpy, &min, &max);
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
    if (!map) return 0;
    KeyCode found = 0;
    for (int c = max; c >= min && !found; --c) {
      bool empty = true;
      // The map is one flat array with `per` keysyms for each keycode. With min 8 and per 7,
      // keycode 10 starts at index (10 - 8) * 7 = 14.
      for (int i = 0; i < per && empty; ++i) empty = map[(c - min) * per + i] == NoSymbol;
      bool taken = false;
      // Codes in `bound` are passed over whatever the map says, so two bound keysyms do not share
      // one.
      for (const auto& b : bound) taken = taken || b.second == c;
      if (empty && !taken) found = static_cast<KeyCode>(c);
    }
    XFree(map);
    return found;
  }

  // The keycode of a keysym and whether Shift reaches it; a keysym the keyboard lacks (or has
  // only on a level beyond Shift) gets a spare keycode of its own. 0 when none is left.
  KeyCode codeFor(KeySym ks, bool& shift) {
    shift = false;
    // A bound keysym sits on both levels of its code, so shift stays false.
    if (auto it = bound.find(ks); it != bound.end()) return it->second;
    // XKeysymToKeycode names the key but not the level, so the first two columns are searched: 0
    // is plain, 1 is Shift. On a US layout XK_a is found at 0 and XK_A at 1 of the same key. A
    // keysym found in neither goes on to a spare code.
    if (KeyCode c = XKeysymToKeycode(dpy, ks)) {
      int per = 0;
      KeySym* syms = XGetKeyboardMapping(dpy, c, 1, &per);
      int level = -1;
      for (int i = 0; syms && i < per && i < 2 && level < 0; ++i)
        if (syms[i] == ks) level = i;
      if (syms) XFree(syms);
      if (level >= 0) {
        shift = level == 1;
        return c;
      }
    }
    KeyCode c = spare();
    if (!c) return 0;
    // Filling both columns makes the key give ks with or without Shift. A lone letter would be
    // read as a lower and upper case pair.
    KeySym both[2] = {ks, ks};
    XChangeKeyboardMapping(dpy, c, 2, both, 1);
    // The server has taken the new map before the local copy is dropped, so the next lookup
    // fetches the changed one.
    XSync(dpy, False);
    forgetMap(c);
    bound[ks] = c;
    return c;
  }

  // Sends one half of a click to w, with the point given both relative to w and relative to the
  // root.
  void sendButton(::Window w, int wx, int wy, int x, int y, unsigned button, bool press) {
    XEvent ev{};
    XButtonEvent& b = ev.xbutton;
    b.type = press ? ButtonPress : ButtonRelease;
    b.display = dpy;
    b.window = w;
    b.root = root;
    b.subwindow = None;
    b.time = CurrentTime;
    b.x = wx;
    b.y = wy;
    b.x_root = x;
    b.y_root = y;
    b.same_screen = True;
    b.button = button;
    // The state field describes the buttons just before the event: none for a press, the button
    // itself for a release. For button 4, Button1Mask << 3 is Button4Mask.
    b.state = press ? 0 : (Button1Mask << (button - 1));
    // Propagate is True: if no client selected this event on w, the server offers it to w's
    // ancestors. Receivers can tell it from hardware input by its send_event flag.
    XSendEvent(dpy, w, True, press ? ButtonPressMask : ButtonReleaseMask, &ev);
  }
};

InputPoster::~InputPoster() {
  if (!state_) return;
  // Closing on the queue puts it behind blocks queued earlier, which still need the connection.
  queue_->sync([&] { XCloseDisplay(state_->dpy); });
}

std::unique_ptr<InputPoster> InputPoster::open(const std::string& display) {
  // Xlib's default error handler ends the process on a failed request, such as one naming a
  // vanished window, so this comes before the first request.
  xerrors::install();
  Display* dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!dpy) return nullptr;
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &ev, &err, &major, &minor)) {
    // No InputPoster owns the connection yet, so it is closed by hand.
    XCloseDisplay(dpy);
    return nullptr;
  }
  std::unique_ptr<InputPoster> p(new InputPoster());
  p->state_ = std::make_unique<State>();
  p->state_->dpy = dpy;
  p->state_->root = DefaultRootWindow(dpy);
  // False creates the atom if nobody has yet, so it is valid even before a window manager starts.
  p->state_->netActive = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  p->state_->netSupported = XInternAtom(dpy, "_NET_SUPPORTED", False);
  p->queue_ = Queue::serial("input");
  return p;
}

std::optional<InputPoster::Point> InputPoster::pointer() {
  std::optional<Point> out;
  queue_->sync([&] {
    ::Window r = 0, c = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    // XQueryPointer returns False when the pointer is on another screen than root; the result then
    // stays empty.
    if (XQueryPointer(state_->dpy, state_->root, &r, &c, &rx, &ry, &wx, &wy, &mask))
      out = Point{rx, ry};
  });
  return out;
}

void InputPoster::warp(Point p) {
  queue_->sync([&] {
    // With no source window and root as destination, p is an absolute position.
    XWarpPointer(state_->dpy, None, state_->root, 0, 0, 0, 0, p.x, p.y);
    XSync(state_->dpy, False);
  });
}

void InputPoster::click(Point p, int button) {
  queue_->sync([&] {
    Display* d = state_->dpy;
    // XTest's last argument is a delay in milliseconds. CurrentTime is 0, so motion, press and
    // release follow each other without a pause.
    XTestFakeMotionEvent(d, DefaultScreen(d), p.x, p.y, CurrentTime);
    XTestFakeButtonEvent(d, static_cast<unsigned>(button), True, CurrentTime);
    XTestFakeButtonEvent(d, static_cast<unsigned>(button), False, CurrentTime);
    XSync(d, False);
  });
}

void InputPoster::button(int button, bool down) {
  queue_->sync([&] {
    // A pressed button stays down until a call with down false releases it.
    XTestFakeButtonEvent(state_->dpy, static_cast<unsigned>(button), down, CurrentTime);
    XSync(state_->dpy, False);
  });
}

void InputPoster::wheel(Point p, int lines) {
  queue_->sync([&] {
    Display* d = state_->dpy;
    XTestFakeMotionEvent(d, DefaultScreen(d), p.x, p.y, CurrentTime);
    unsigned b = lines > 0 ? 4 : 5;
    // Widened to long before the sign changes, since negating the smallest int would overflow. For
    // lines = -3, b is 5 and n is 3; for 0 the pointer moves but nothing is clicked.
    for (long i = 0, n = lines < 0 ? -static_cast<long>(lines) : lines; i < n; ++i) {
      XTestFakeButtonEvent(d, b, True, CurrentTime);
      XTestFakeButtonEvent(d, b, False, CurrentTime);
    }
    XSync(d, False);
  });
}

void InputPoster::sendWheel(Point p, int lines) {
  queue_->sync([&] {
    int wx = 0, wy = 0;
    ::Window w = state_->under(p.x, p.y, wx, wy);
    unsigned b = lines > 0 ? 4 : 5;
    for (long i = 0, n = lines < 0 ? -static_cast<long>(lines) : lines; i < n; ++i) {
      state_->sendButton(w, wx, wy, p.x, p.y, b, true);
      state_->sendButton(w, wx, wy, p.x, p.y, b, false);
    }
    XSync(state_->dpy, False);
  });
}

bool InputPoster::keyEvent(uint32_t keysym, bool down) {
  bool ok = false;
  queue_->sync([&] {
    // Uses the keyboard map as it stands: unlike press, it binds nothing and returns false for a
    // keysym without a key.
    KeyCode code = XKeysymToKeycode(state_->dpy, keysym);
    if (!code) return;
    XTestFakeKeyEvent(state_->dpy, code, down, CurrentTime);
    XSync(state_->dpy, False);
    ok = true;
  });
  return ok;
}

bool InputPoster::key(uint32_t keysym, const Keysyms& modifiers) {
  bool ok = false;
  queue_->sync([&] {
    Display* d = state_->dpy;
    KeyCode code = XKeysymToKeycode(d, keysym);
    // Leaves before any modifier goes down, so a failed call leaves none held.
    if (!code) return;
    std::vector<KeyCode> mods;
    for (uint32_t m : modifiers)
      if (KeyCode c = XKeysymToKeycode(d, m)) mods.push_back(c);
    for (KeyCode c : mods) XTestFakeKeyEvent(d, c, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    // Released in reverse order, so the presses nest: Control, Shift, key, then Shift up and
    // Control up.
    for (auto it = mods.rbegin(); it != mods.rend(); ++it)
      XTestFakeKeyEvent(d, *it, False, CurrentTime);
    XSync(d, False);
    ok = true;
  });
  return ok;
}

bool InputPoster::press(uint32_t keysym, bool down) {
  bool ok = false;
  queue_->sync([&] {
    bool shift = false;
    // The level is found but not acted on: Shift is left to the caller. A keysym bound on the way
    // down stays in `bound`, so the release finds the same keycode.
    KeyCode code = state_->codeFor(keysym, shift);
    if (!code) return;
    XTestFakeKeyEvent(state_->dpy, code, down, CurrentTime);
    XSync(state_->dpy, False);
    ok = true;
  });
  return ok;
}

bool InputPoster::type(uint32_t keysym) {
  bool ok = false;
  queue_->sync([&] {
    Display* d = state_->dpy;
    bool shift = false;
    KeyCode code = state_->codeFor(keysym, shift);
    if (!code) return;
    KeyCode shiftCode = shift ? XKeysymToKeycode(d, XK_Shift_L) : 0;
    // Shift encloses both halves of the key: for XK_A on a US layout the order is Shift down, key
    // down, key up, Shift up.
    if (shiftCode) XTestFakeKeyEvent(d, shiftCode, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (shiftCode) XTestFakeKeyEvent(d, shiftCode, False, CurrentTime);
    XSync(d, False);
    ok = true;
  });
  return ok;
}

void InputPoster::bind(const std::vector<uint32_t>& keysyms) {
  queue_->sync([&] {
    for (uint32_t ks : keysyms) {
      bool shift = false;
      // Called for its binding alone. When no keycode is left the 0 is ignored here, and a later
      // press or type of that keysym returns false.
      state_->codeFor(ks, shift);
    }
  });
}

void InputPoster::restoreKeys() {
  queue_->sync([&] {
    // Clients look a keycode up in the current map when they handle its event, so restoring too
    // early can change what a still queued key means to them.
    for (const auto& [ks, code] : state_->bound) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(state_->dpy, code, 2, none, 1);
      state_->forgetMap(code);
    }
    state_->bound.clear();
    XSync(state_->dpy, False);
  });
}

uint64_t InputPoster::findClass(const std::string& className) {
  uint64_t found = 0;
  queue_->sync([&] {
    Display* d = state_->dpy;
    auto hasClass = [&](::Window w) {
      XClassHint hint{};
      if (!XGetClassHint(d, w, &hint)) return false;
      // An exact, case-sensitive match on the class part; the instance name is not compared.
      bool same = hint.res_class && className == hint.res_class;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      return same;
    };
    ::Window r = 0, parent = 0, *tops = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, state_->root, &r, &parent, &tops, &n)) return;
    // Top of the stack first; a window manager's frame holds the client one level down.
    for (unsigned i = n; i-- > 0 && !found;) {
      XWindowAttributes a{};
      // Skips windows that are unmapped, and those that vanished since the listing.
      if (!XGetWindowAttributes(d, tops[i], &a) || a.map_state != IsViewable) continue;
      if (hasClass(tops[i])) {
        found = tops[i];
        break;
      }
      ::Window* kids = nullptr;
      unsigned k = 0;
      if (!XQueryTree(d, tops[i], &r, &parent, &kids, &k)) continue;
      for (unsigned j = 0; j < k && !found; ++j)
        if (hasClass(kids[j])) found = kids[j];
      if (kids) XFree(kids);
    }
    if (tops) XFree(tops);
  });
  return found;
}

std::string InputPoster::activeName() {
  std::string name;
  queue_->sync([&] {
    Display* d = state_->dpy;
    // Holds the title nearest to the active window. A class found higher up still wins: a child
    // titled "Notes" inside a window of class "Editor" gives "Editor".
    std::string title;
    ::Window w = state_->active();
    for (int depth = 0; w && depth < 64; ++depth) {
      XClassHint hint{};
      if (XGetClassHint(d, w, &hint)) {
        if (hint.res_class) name = hint.res_class;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        if (!name.empty()) return;
      }
      char* t = nullptr;
      if (title.empty() && XFetchName(d, w, &t) && t) title = t;
      if (t) XFree(t);
      ::Window r = 0, parent = 0, *kids = nullptr;
      unsigned n = 0;
      if (!XQueryTree(d, w, &r, &parent, &kids, &n)) break;
      if (kids) XFree(kids);
      // Top-level window reached: the climb does not go on to the root.
      if (parent == r) break;
      w = parent;
    }
    name = title;
  });
  return name;
}

void InputPoster::raiseAndFocus(uint64_t window) {
  queue_->sync([&] {
    XRaiseWindow(state_->dpy, static_cast<::Window>(window));
    // The server refuses focus for a window that is not viewable. RevertToParent passes the focus
    // to the parent if the window later disappears.
    XSetInputFocus(state_->dpy, static_cast<::Window>(window), RevertToParent, CurrentTime);
    XSync(state_->dpy, False);
  });
}

bool InputPoster::keyboardGrabbed() {
  bool grabbed = false;
  queue_->sync([&] {
    Display* d = state_->dpy;
    // Whether a grab exists is learned by trying to take one. Success means nobody held it, and it
    // is released at once, though clients may see brief focus changes. Results other than
    // AlreadyGrabbed and GrabFrozen count as not grabbed.
    int r = XGrabKeyboard(d, state_->root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (r == GrabSuccess) XUngrabKeyboard(d, CurrentTime);
    grabbed = r == AlreadyGrabbed || r == GrabFrozen;
    XSync(d, False);
  });
  return grabbed;
}

uint64_t InputPoster::activeWindow() {
  uint64_t w = 0;
  queue_->sync([&] { w = state_->active(); });
  return w;
}

bool InputPoster::isActive(uint64_t window) {
  // The input focus may be on a child deep inside the program's window, so ancestors are compared
  // too.
  bool in = false;
  queue_->sync([&] {
    // A window that went away between the listing and this question is simply not active.
    ::Window a = state_->active();
    in = a && state_->inside(a, static_cast<::Window>(window));
  });
  return in;
}

void InputPoster::activate(uint64_t window) {
  queue_->sync([&] {
    Display* d = state_->dpy;
    auto w = static_cast<::Window>(window);
    if (state_->wmOffersActivation()) {
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = w;
      ev.xclient.message_type = state_->netActive;
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = 2;  // from a pager: the request is the user's
      ev.xclient.data.l[1] = CurrentTime;
      // Window managers listen on the root with these masks, so the message goes there and names
      // its target in the window field.
      XSendEvent(d, state_->root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    } else {
      XRaiseWindow(d, w);
      XSetInputFocus(d, w, RevertToParent, CurrentTime);
    }
    // Waits for the server, not for the window manager, which acts on the request in its own time;
    // isActive may still be false right after this.
    XSync(d, False);
  });
}

}  // namespace marovek

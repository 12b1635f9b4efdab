// The window: Serato's library as the screen watcher sees it, drawn with Xlib and Xft (DejaVu
// Sans) from the list model (SeratoModel.h).
//
// Layout of a W × H window: a 160-px deck strip, a 24-px column header ("#" at 24 % of the
// width, "SONG" 29 %, "ARTIST" 70 %, "BPM" 78 %, bold 14 px light grey), 20-px rows down to a
// 24-px status bar; the crate panel takes the left 21 % (a 12 × 12 icon at x 4, amber for a
// crate and blue for a smart crate, the name from x 24). The cursor row of the focused list is
// a blue band, that of the other list a grey one.
//
//   cursor c|t N           moves a list's cursor (−1: none)
//   focus c|t|none         moves the focus
//   scroll c|t N           scrolls a list by N rows (positive: later rows)
//   lists FILE             lists from a JSON file (SeratoModel::load)
//   rows-per-click R       rows one wheel click scrolls (default 3)
//   ignore-synthetic-wheel 0|1   drop wheel events sent with XSendEvent
//   move X Y | resize W H | hide | show
//   trace FILE             the left fifth of the list area as PNG (replay fixtures)
//   thief on|once|off      a second window (class "Thief") takes the input focus: "on" takes
//                          it back whenever it loses it, "once" only at the start
//   grab on|off            holds a grab of the keyboard (what secure input looks like here)
//   layout FILE|off        keeps FILE with the lists' rows as a screen watcher reads them
//                          (writeLayout), for a stand-in watcher acting on the window
// Events: ready (+ "window": {x, y, w, h, listTop, rowH, rows, panelW}), click {x, y, list,
// row, synthetic}, wheel {list, lines, synthetic, applied}, focusin, drawn {focus, c, t, ct,
// tt} (cursors and first visible rows), key {window, keysym, name, text, modifiers} for each
// key press in either window (what keys do: SeratoModel::key), search {text, rows} when the
// search text changed.
// The project's headers first: Xlib's macros (Bool, None) clash with their names.
// clang-format off
#include "platform/FdSource.h"
#include "platform/Queue.h"
#include "platform/image/Png.h"
#include "shared/JSDetail.h"
#include "tests/peers/serato_sim/SeratoModel.h"
#include "tests/peers/serato_sim/SimCommands.h"

#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <unistd.h>
// clang-format on

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

namespace marovek::sim {

namespace {

constexpr int DECK = 160, HEADER = 24, STATUS = 24, ROW = 20;
constexpr int INDENT = 14;  // a crate row per level of depth

struct Rgb {
  int r, g, b;
};
constexpr Rgb TEXT{210, 210, 210}, HEAD_TEXT{200, 200, 200}, FOCUSED{45, 85, 165},
    OTHER{90, 90, 90}, AMBER{235, 150, 40}, SMART{70, 130, 235}, ROW_A{22, 22, 22},
    ROW_B{28, 28, 28}, HEAD_BG{36, 36, 36}, DECK_BG{44, 44, 50}, STATUS_BG{30, 30, 34},
    DIVIDER{60, 60, 60};

struct Win {
  SeratoModel model = SeratoModel::defaults();
  Display* dpy = nullptr;
  Window win = 0;
  Pixmap back = 0;
  GC gc = nullptr;
  XftFont* font = nullptr;
  XftFont* bold = nullptr;
  XftDraw* draw = nullptr;
  Visual* visual = nullptr;
  Colormap cmap = 0;
  int x = 0, y = 0, w = 1200, h = 800;
  bool mapped = true;
  bool announced = false;  // events go out only after "ready"
  std::shared_ptr<FdSource> source;
  Window thief = 0;
  bool stealing = false;
  std::string layoutPath, layoutLast;  // the "layout" file kept, and what it holds
  bool dirty = false;                  // a redraw is due once the queued events are taken

  int listTop() const { return DECK + HEADER; }
  int listBottom() const { return h - STATUS; }
  int rows() const { return std::max((listBottom() - listTop()) / ROW, 1); }
  int panelW() const { return static_cast<int>(std::lround(0.21 * w)); }
};

Win& win() {
  static Win w;
  return w;
}

void pumpSoon();
void writeLayout();

unsigned long pixel(Rgb c) {
  return static_cast<unsigned long>(c.r) << 16 | static_cast<unsigned long>(c.g) << 8 |
         static_cast<unsigned long>(c.b);
}

void fill(Rgb c, int x, int y, int w, int h) {
  Win& s = win();
  XSetForeground(s.dpy, s.gc, pixel(c));
  XFillRectangle(s.dpy, s.back, s.gc, x, y, static_cast<unsigned>(std::max(w, 0)),
                 static_cast<unsigned>(std::max(h, 0)));
}

void text(XftFont* font, Rgb c, int x, int baseline, const std::string& t) {
  Win& s = win();
  XRenderColor rc{static_cast<unsigned short>(c.r * 257), static_cast<unsigned short>(c.g * 257),
                  static_cast<unsigned short>(c.b * 257), 0xFFFF};
  XftColor col;
  if (!XftColorAllocValue(s.dpy, s.visual, s.cmap, &rc, &col)) return;
  XftDrawStringUtf8(s.draw, &col, font, x, baseline, reinterpret_cast<const FcChar8*>(t.data()),
                    static_cast<int>(t.size()));
  XftColorFree(s.dpy, s.visual, s.cmap, &col);
}

std::string bpmText(double bpm) {
  std::ostringstream o;
  o.setf(std::ios::fixed);
  o.precision(1);
  o << bpm;
  return o.str();
}

void makeBuffer() {
  Win& s = win();
  if (s.draw) XftDrawDestroy(s.draw);
  if (s.back) XFreePixmap(s.dpy, s.back);
  s.back = XCreatePixmap(s.dpy, s.win, static_cast<unsigned>(s.w), static_cast<unsigned>(s.h),
                         static_cast<unsigned>(DefaultDepth(s.dpy, DefaultScreen(s.dpy))));
  s.draw = XftDrawCreate(s.dpy, s.back, s.visual, s.cmap);
}

void redraw() {
  screenChanged();
  dbChanged();
  Win& s = win();
  if (!s.dpy) return;
  SeratoModel& m = s.model;
  m.setVisibleRows(s.rows(), s.rows());
  const int W = s.w, P = s.panelW(), top = s.listTop();
  fill(DECK_BG, 0, 0, W, DECK);
  fill(HEAD_BG, 0, DECK, W, HEADER);
  const int headBase = DECK + 17;
  text(s.bold, HEAD_TEXT, 24, headBase, "CRATES");
  text(s.bold, HEAD_TEXT, static_cast<int>(0.24 * W), headBase, "#");
  text(s.bold, HEAD_TEXT, static_cast<int>(0.29 * W), headBase, "SONG");
  text(s.bold, HEAD_TEXT, static_cast<int>(0.70 * W), headBase, "ARTIST");
  text(s.bold, HEAD_TEXT, static_cast<int>(0.78 * W), headBase, "BPM");
  for (int i = 0, y = top; y < s.listBottom(); ++i, y += ROW) {
    const int rh = std::min(ROW, s.listBottom() - y);
    fill(i % 2 ? ROW_B : ROW_A, 0, y, W, rh);
  }
  using L = SeratoModel::List;
  for (L l : {L::Crates, L::Tracks}) {
    const int x0 = l == L::Crates ? 0 : P + 1, x1 = l == L::Crates ? P : W;
    for (int v = 0; v < s.rows(); ++v) {
      const int row = m.top(l) + v;
      if (row >= m.size(l)) break;
      const int y = top + v * ROW;
      if (row == m.cursor(l)) fill(m.focus == SeratoModel::letter(l) ? FOCUSED : OTHER, x0, y, x1 - x0, ROW);
      const int base = y + 15;
      if (l == L::Crates) {
        const auto& c = m.crates[static_cast<size_t>(row)];
        const int indent = INDENT * c.depth;  // a child under its parent's name
        fill(c.smart ? SMART : AMBER, 4 + indent, y + 4, 12, 12);
        text(s.font, TEXT, 24 + indent, base, c.name);
      } else {
        const auto& t = m.tracks[static_cast<size_t>(row)];
        text(s.font, TEXT, static_cast<int>(0.24 * W), base, std::to_string(t.number));
        text(s.font, TEXT, static_cast<int>(0.29 * W), base, t.title);
        text(s.font, TEXT, static_cast<int>(0.70 * W), base, t.artist);
        text(s.font, TEXT, static_cast<int>(0.78 * W), base, bpmText(t.bpm));
      }
    }
  }
  fill(DIVIDER, P, top, 1, s.listBottom() - top);
  fill(STATUS_BG, 0, s.listBottom(), W, STATUS);
  XCopyArea(s.dpy, s.back, s.win, s.gc, 0, 0, static_cast<unsigned>(W), static_cast<unsigned>(s.h), 0, 0);
  XSync(s.dpy, False);
  pumpSoon();
  writeLayout();
  if (!s.announced) return;
  emit("drawn", {{"focus", JS(m.focus)},
                 {"c", JS(m.cursor(L::Crates))},
                 {"t", JS(m.cursor(L::Tracks))},
                 {"ct", JS(m.top(L::Crates))},
                 {"tt", JS(m.top(L::Tracks))}});
}

// Which list lies under a window point, and its visible row; nothing outside the lists.
std::optional<std::pair<SeratoModel::List, int>> at(int x, int y) {
  Win& s = win();
  if (y < s.listTop() || y >= s.listBottom() || x < 0 || x >= s.w) return std::nullopt;
  return std::make_pair(x < s.panelW() ? SeratoModel::List::Crates : SeratoModel::List::Tracks,
                        (y - s.listTop()) / ROW);
}

void onKey(XKeyEvent& k) {
  Win& s = win();
  KeySym ks = NoSymbol;
  char buf[32];
  XLookupString(&k, buf, sizeof buf, &ks, nullptr);
  // The character a key types: Latin-1 keysyms are their code points, Unicode ones carry theirs.
  std::string text;
  if ((ks >= 0x20 && ks <= 0x7E) || (ks >= 0xA0 && ks <= 0xFF)) jsdetail::appendUtf8(static_cast<uint32_t>(ks), text);
  if (ks >= 0x01000100 && ks <= 0x0110FFFF) jsdetail::appendUtf8(static_cast<uint32_t>(ks - 0x01000000), text);
  JS::Array mods;
  if (k.state & ShiftMask) mods.emplace_back("shift");
  if (k.state & ControlMask) mods.emplace_back("control");
  if (k.state & Mod1Mask) mods.emplace_back("alt");
  if (k.state & Mod4Mask) mods.emplace_back("super");
  const char* name = XKeysymToString(ks);
  const bool mine = k.window == s.win;
  emit("key", {{"window", JS(mine ? "serato" : "thief")},
               {"keysym", JS(static_cast<double>(ks))},
               {"name", JS(name ? name : "")},
               {"text", JS(text)},
               {"modifiers", JS(std::move(mods))}});
  if (!mine) return;
  SeratoModel& m = s.model;
  const std::string searched = m.searchText();
  if (!m.key(name ? name : "", text, k.state & (ControlMask | Mod4Mask))) return;
  if (m.searchText() != searched) emit("search", {{"text", JS(m.searchText())}, {"rows", JS(m.size(SeratoModel::List::Tracks))}});
  redraw();
}

void onEvent(XEvent& ev) {
  Win& s = win();
  switch (ev.type) {
    case MappingNotify:
      XRefreshKeyboardMapping(&ev.xmapping);
      break;
    case KeyPress:
      onKey(ev.xkey);
      break;
    case FocusOut:
      // The thief takes the focus back from whoever took it (a grab's own moves aside).
      if (ev.xfocus.window == s.thief && s.stealing && ev.xfocus.mode == NotifyNormal) {
        XRaiseWindow(s.dpy, s.thief);
        XSetInputFocus(s.dpy, s.thief, RevertToParent, CurrentTime);
        XSync(s.dpy, False);
        emit("stolen");
      }
      break;
    case Expose:
      if (ev.xexpose.count == 0) redraw();
      break;
    case ConfigureNotify:
      s.x = ev.xconfigure.x;
      s.y = ev.xconfigure.y;
      if (ev.xconfigure.width != s.w || ev.xconfigure.height != s.h) {
        s.w = ev.xconfigure.width;
        s.h = ev.xconfigure.height;
        makeBuffer();
        redraw();
      }
      writeLayout();
      break;
    case FocusIn:
      if (s.announced && ev.xfocus.window == s.win) emit("focusin");
      break;
    case ButtonPress: {
      const XButtonEvent& b = ev.xbutton;
      const bool synthetic = ev.xany.send_event;
      auto hit = at(b.x, b.y);
      if (b.button == 1) {
        // A click brings a background window to the front, as a window manager would.
        XRaiseWindow(s.dpy, s.win);
        XSetInputFocus(s.dpy, s.win, RevertToParent, CurrentTime);
        int row = hit ? s.model.click(hit->first, hit->second) : -1;
        emit("click", {{"x", JS(b.x)},
                       {"y", JS(b.y)},
                       {"list", JS(hit ? SeratoModel::letter(hit->first) : "")},
                       {"row", JS(row)},
                       {"synthetic", JS(synthetic)}});
        redraw();
      } else if (b.button == 4 || b.button == 5) {
        const int lines = b.button == 4 ? 1 : -1;
        bool applied = hit && s.model.wheel(hit->first, lines, synthetic);
        emit("wheel", {{"list", JS(hit ? SeratoModel::letter(hit->first) : "")},
                       {"lines", JS(lines)},
                       {"synthetic", JS(synthetic)},
                       {"applied", JS(applied)},
                       {"x", JS(b.x)},
                       {"y", JS(b.y)}});
        // Drawn once the wheel events queued with it are taken (pumpX): a burst of lines
        // scrolls as one, as fast as Serato's own list does.
        if (applied) s.dirty = true;
      }
      break;
    }
    default:
      break;
  }
}

void pumpX();

// Xlib may have read events off the connection while waiting for a reply; those no longer
// make the descriptor readable, so they are taken on the next turn of the main queue.
void pumpSoon() { Queue::main().async(pumpX); }

void pumpX() {
  Win& s = win();
  while (XPending(s.dpy)) {
    XEvent ev;
    XNextEvent(s.dpy, &ev);
    onEvent(ev);
  }
  if (s.dirty) {
    s.dirty = false;
    redraw();
  }
}

bool open(JS::Object& ready) {
  Win& s = win();
  s.dpy = XOpenDisplay(nullptr);
  if (!s.dpy) return false;
  const int scr = DefaultScreen(s.dpy);
  s.visual = DefaultVisual(s.dpy, scr);
  s.cmap = DefaultColormap(s.dpy, scr);
  s.font = XftFontOpenName(s.dpy, scr, "DejaVu Sans:pixelsize=13");
  s.bold = XftFontOpenName(s.dpy, scr, "DejaVu Sans:bold:pixelsize=14");
  if (!s.font || !s.bold) return false;
  XSetWindowAttributes a{};
  a.background_pixel = pixel(ROW_A);
  a.event_mask =
      ExposureMask | StructureNotifyMask | FocusChangeMask | ButtonPressMask | KeyPressMask;
  s.win = XCreateWindow(s.dpy, RootWindow(s.dpy, scr), s.x, s.y, static_cast<unsigned>(s.w),
                        static_cast<unsigned>(s.h), 0, CopyFromParent, InputOutput,
                        CopyFromParent, CWBackPixel | CWEventMask, &a);
  XStoreName(s.dpy, s.win, "Serato DJ Pro");
  XClassHint hint{const_cast<char*>("serato"), const_cast<char*>("Serato DJ Pro")};
  XSetClassHint(s.dpy, s.win, &hint);
  // Without a window manager the position asked for is the position taken.
  XSizeHints sh{};
  sh.flags = USPosition | USSize;
  sh.x = s.x;
  sh.y = s.y;
  sh.width = s.w;
  sh.height = s.h;
  XSetWMNormalHints(s.dpy, s.win, &sh);
  s.gc = XCreateGC(s.dpy, s.win, 0, nullptr);
  makeBuffer();
  XMapRaised(s.dpy, s.win);
  for (XEvent ev;;) {
    XNextEvent(s.dpy, &ev);
    if (ev.type == Expose) break;
  }
  XSetInputFocus(s.dpy, s.win, RevertToParent, CurrentTime);
  redraw();
  s.source = FdSource::read(ConnectionNumber(s.dpy), Queue::main(), pumpX);
  s.source->resume();
  // Runs once the main queue is served, after "ready" has gone out.
  Queue::main().async([] {
    pumpX();
    win().announced = true;
  });
  ready.emplace_back("window", JS(JS::Object{{"x", JS(s.x)},
                                              {"y", JS(s.y)},
                                              {"w", JS(s.w)},
                                              {"h", JS(s.h)},
                                              {"listTop", JS(s.listTop())},
                                              {"rowH", JS(ROW)},
                                              {"rows", JS(s.rows())},
                                              {"panelW", JS(s.panelW())}}));
  return true;
}

bool needWindow(std::string_view line) {
  if (win().dpy) return true;
  error(line, "no window");
  return false;
}

void trace(std::string_view rest) {
  Win& s = win();
  if (!needWindow(rest)) return;
  const int tw = s.w / 5, th = s.listBottom() - s.listTop();
  XImage* img = XGetImage(s.dpy, s.back, 0, s.listTop(), static_cast<unsigned>(tw),
                          static_cast<unsigned>(th), AllPlanes, ZPixmap);
  if (!img) return error(rest, "cannot read the picture");
  std::vector<uint8_t> px(static_cast<size_t>(tw) * th * 4);
  for (int y = 0; y < th; ++y)
    for (int x = 0; x < tw; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      uint8_t* d = &px[(static_cast<size_t>(y) * tw + x) * 4];
      d[0] = p & 0xFF;
      d[1] = (p >> 8) & 0xFF;
      d[2] = (p >> 16) & 0xFF;
      d[3] = 255;
    }
  XDestroyImage(img);
  auto png = Png::encodeBgra(px.data(), tw, th, static_cast<size_t>(tw) * 4);
  if (!png || !Png::writeFile(std::string(rest), *png)) return error(rest, "cannot write");
  emit("traced", {{"file", JS(rest)}, {"w", JS(tw)}, {"h", JS(th)}});
}

void listCommand(std::string_view rest, void (*fn)(SeratoModel::List, long)) {
  std::string_view line = rest;
  auto l = SeratoModel::list(word(rest));
  long n = 0;
  if (!l || !integer(rest, -1000000, 1000000, n)) return error(line, "c|t N");
  fn(*l, n);
  redraw();
}

// While stealing, the thief also looks every 2 ms, so the focus never stays away from it for
// longer than a turn of this loop, even when its FocusOut comes late.
void keepFocus() {
  Win& s = win();
  if (!s.thief || !s.stealing) return;
  Window f = 0;
  int revert = 0;
  XGetInputFocus(s.dpy, &f, &revert);
  if (f != s.thief) {
    XRaiseWindow(s.dpy, s.thief);
    XSetInputFocus(s.dpy, s.thief, RevertToParent, CurrentTime);
    XSync(s.dpy, False);
    pumpSoon();
  }
  Queue::main().asyncAfter(std::chrono::milliseconds(2), keepFocus);
}

void thief(std::string_view rest) {
  Win& s = win();
  if (!needWindow(rest)) return;
  if (rest != "on" && rest != "once" && rest != "off") return error(rest, "thief on|once|off");
  s.stealing = rest == "on";
  if (rest == "off") {
    if (s.thief) XDestroyWindow(s.dpy, s.thief);
    s.thief = 0;
  } else {
    if (!s.thief) {
      XSetWindowAttributes a{};
      a.background_pixel = pixel(DECK_BG);
      a.event_mask = FocusChangeMask | KeyPressMask;
      s.thief = XCreateWindow(s.dpy, DefaultRootWindow(s.dpy), s.x + 40, s.y + 40, 300, 200, 0,
                              CopyFromParent, InputOutput, CopyFromParent,
                              CWBackPixel | CWEventMask, &a);
      XStoreName(s.dpy, s.thief, "Thief");
      XClassHint hint{const_cast<char*>("thief"), const_cast<char*>("Thief")};
      XSetClassHint(s.dpy, s.thief, &hint);
      XMapRaised(s.dpy, s.thief);
      // Focus goes only to a viewable window: wait until the server has mapped it.
      XSync(s.dpy, False);
      for (int i = 0; i < 200; ++i) {
        XWindowAttributes wa{};
        if (XGetWindowAttributes(s.dpy, s.thief, &wa) && wa.map_state == IsViewable) break;
        usleep(5000);
      }
    }
    XRaiseWindow(s.dpy, s.thief);
    XSetInputFocus(s.dpy, s.thief, RevertToParent, CurrentTime);
    if (s.stealing) Queue::main().asyncAfter(std::chrono::milliseconds(2), keepFocus);
  }
  XSync(s.dpy, False);
  pumpSoon();
  emit("thief", {{"mode", JS(rest)}});
}

Word grabWord("grab", [](std::string_view rest) {
  Win& s = win();
  if (!needWindow(rest)) return;
  if (rest != "on" && rest != "off") return error(rest, "grab on|off");
  int r = GrabSuccess;
  if (rest == "on")
    r = XGrabKeyboard(s.dpy, s.win, False, GrabModeAsync, GrabModeAsync, CurrentTime);
  else
    XUngrabKeyboard(s.dpy, CurrentTime);
  XSync(s.dpy, False);
  pumpSoon();
  emit("grab", {{"on", JS(rest == "on" && r == GrabSuccess)}});
});

Word traceWord("trace", trace);
Word thiefWord("thief", thief);
Word cursorWord("cursor", [](std::string_view rest) {
  listCommand(rest, [](SeratoModel::List l, long n) { win().model.setCursor(l, static_cast<int>(n)); });
});
Word scrollWord("scroll", [](std::string_view rest) {
  listCommand(rest, [](SeratoModel::List l, long n) { win().model.scroll(l, static_cast<int>(n)); });
});
Word focusWord("focus", [](std::string_view rest) {
  if (rest != "c" && rest != "t" && rest != "none") return error(rest, "focus c|t|none");
  win().model.focus = rest == "none" ? "" : std::string(rest);
  redraw();
});
Word listsWord("lists", [](std::string_view rest) {
  std::ifstream in{std::string(rest)};
  std::stringstream all;
  all << in.rdbuf();
  if (!in || !win().model.load(all.str())) return error(rest, "lists FILE: a JSON object");
  redraw();
});
Word rateWord("rows-per-click", [](std::string_view rest) {
  long n = 0;
  if (!integer(rest, 1, 100, n)) return error(rest, "rows-per-click 1…100");
  win().model.rowsPerClick = static_cast<int>(n);
});
Word syntheticWord("ignore-synthetic-wheel", [](std::string_view rest) {
  if (rest != "0" && rest != "1") return error(rest, "ignore-synthetic-wheel 0|1");
  win().model.ignoreSyntheticWheel = rest == "1";
});
Word moveWord("move", [](std::string_view rest) {
  std::string_view line = rest;
  long x = 0, y = 0;
  if (!integer(word(rest), -10000, 10000, x) || !integer(rest, -10000, 10000, y))
    return error(line, "move X Y");
  Win& s = win();
  s.x = static_cast<int>(x);
  s.y = static_cast<int>(y);
  if (s.dpy) {
    XMoveWindow(s.dpy, s.win, s.x, s.y);
    XSync(s.dpy, False);
  pumpSoon();
  }
  emit("moved", {{"x", JS(x)}, {"y", JS(y)}});
});
Word resizeWord("resize", [](std::string_view rest) {
  std::string_view line = rest;
  long w = 0, h = 0;
  if (!integer(word(rest), 100, 8000, w) || !integer(rest, 100, 8000, h))
    return error(line, "resize W H");
  Win& s = win();
  if (!s.dpy) {
    s.w = static_cast<int>(w);
    s.h = static_cast<int>(h);
    return;
  }
  XResizeWindow(s.dpy, s.win, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XSync(s.dpy, False);
  pumpSoon();
});
Word hideWord("hide", [](std::string_view rest) {
  if (!needWindow(rest)) return;
  XUnmapWindow(win().dpy, win().win);
  XSync(win().dpy, False);
  pumpSoon();
  emit("hidden");
});
Word showWord("show", [](std::string_view rest) {
  if (!needWindow(rest)) return;
  XMapRaised(win().dpy, win().win);
  XSync(win().dpy, False);
  pumpSoon();
  emit("shown");
});

// What the screen watcher would see of the lists, for a stand-in watcher that clicks and
// scrolls them: the list area in root coordinates ("frame", the watcher's frame below the column
// header) and, in that frame, each visible row as the watcher's "rows" reply gives it
// [text, x, y (the row's middle), icon class] — "c" crate names (1 smart, 0 plain), "t" the "#"
// cells, "s" the titles — and the cursor band's middle of each list (null when not shown).
// Replaced whole (written beside, then renamed) whenever it changes.
void writeLayout() {
  Win& s = win();
  if (s.layoutPath.empty()) return;
  using L = SeratoModel::List;
  SeratoModel& m = s.model;
  JS::Object rows, band;
  for (const char* area : {"c", "t", "s"}) {
    const L l = area[0] == 'c' ? L::Crates : L::Tracks;
    JS::Array list;
    for (int v = 0; v < s.rows() && m.top(l) + v < m.size(l); ++v) {
      const auto row = static_cast<size_t>(m.top(l) + v);
      const int y = v * ROW + ROW / 2;
      if (l == L::Crates)
        list.emplace_back(JS::Array{JS(m.crates[row].name), JS(24 + INDENT * m.crates[row].depth), JS(y),
                                    JS(m.crates[row].smart ? 1 : 0)});
      else if (area[0] == 't')
        list.emplace_back(JS::Array{JS(std::to_string(m.tracks[row].number)), JS(static_cast<int>(0.24 * s.w)), JS(y), JS(-1)});
      else
        list.emplace_back(JS::Array{JS(m.tracks[row].title), JS(static_cast<int>(0.29 * s.w)), JS(y), JS(-1)});
    }
    rows.emplace_back(area, JS(std::move(list)));
    if (area[0] == 's') continue;
    const int v = m.cursor(l) - m.top(l);
    band.emplace_back(area, m.cursor(l) >= 0 && v >= 0 && v < s.rows() ? JS(v * ROW + ROW / 2) : JS());
  }
  JS::Object frame{{"x", JS(s.x)}, {"y", JS(s.y + s.listTop())}, {"w", JS(s.w)}, {"h", JS(s.listBottom() - s.listTop())}};
  std::string text = JS(JS::Object{{"frame", JS(std::move(frame))}, {"rows", JS(std::move(rows))},
                                   {"band", JS(std::move(band))}, {"focus", JS(m.focus)}})
                         .text();
  if (text == s.layoutLast) return;
  const std::string tmp = s.layoutPath + ".part";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return;
  }
  if (std::rename(tmp.c_str(), s.layoutPath.c_str()) == 0) s.layoutLast = std::move(text);
}

// layout FILE|off: keeps FILE as writeLayout describes, from now on.
Word layoutWord("layout", [](std::string_view rest) {
  Win& s = win();
  if (rest.empty()) return error(rest, "layout FILE|off");
  s.layoutPath = rest == "off" ? "" : std::string(rest);
  s.layoutLast.clear();
  writeLayout();
  emit("layout", {{"file", JS(s.layoutPath)}});
});

// The window opens after the start switches (SERATO_SIM_INIT) so it shows their lists; without
// a display the simulator runs without it.
StartHook openWindow(10, [](JS::Object& ready) {
  if (!open(ready)) ready.emplace_back("window", JS());
});

}  // namespace

SeratoModel& model() { return win().model; }
void modelChanged() { redraw(); }

}  // namespace marovek::sim

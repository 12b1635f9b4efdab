/*
 * Lists an X display's application windows and copies their pixels into packed 4-byte rows.
 * windows finds the client window behind each top-level one, and capture takes such an id, clips
 * the area, fetches it through shared memory or else XGetImage, and converts it row by row. State
 * keeps the connection and one shared image that later captures of the same size reuse. Failures
 * arrive asynchronously in an error slot from xerrors, so requests whose success matters run
 * inside checked.
 */
#include "platform/screen/ScreenCapture.h"

#include "platform/screen/XErrors.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace marovek {

namespace {

// A reference to the slot kept by xerrors, not a copy of its value.
std::atomic<int>& lastXError = xerrors::last();

void installErrorHandler() { xerrors::install(); }

// Runs the requests of `fn`, waits for the server's answers and tells whether any failed.
template <typename F>
bool checked(Display* d, F&& fn) {
  // X errors arrive later than the requests that caused them. This sync brings in those of earlier
  // requests before the slot is cleared, so they are not blamed on fn; the second one waits for
  // fn's own.
  XSync(d, False);
  lastXError.store(0);
  fn();
  XSync(d, False);
  return lastXError.load() == 0;
}

// Counts the zero bits below the mask: 0xFF00 gives 8. An empty mask gives 0 instead of looping
// forever.
int shift(unsigned long mask) {
  int s = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++s;
  }
  return s;
}

// Scales a colour field of any width to 0..255. With mask 0xF800 the maximum is 31, so a field
// value of 16 becomes 16 * 255 / 31 = 131. The test for an empty mask also prevents a division by
// zero.
uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (!mask) return 0;
  unsigned long v = (pixel & mask) >> shift(mask);
  unsigned long max = mask >> shift(mask);
  return static_cast<uint8_t>(max == 255 ? v : v * 255 / max);
}

}  // namespace

struct ScreenCapture::State {
  Display* dpy = nullptr;
  // Can turn false later as well, when shmFor finds that the server cannot attach a segment.
  bool shm = false;
  // One shared-memory image kept between captures of the same size.
  XImage* shmImage = nullptr;
  XShmSegmentInfo seg{};
  Atom netWmName = None, utf8 = None, wmState = None;

  void dropShm() {
    if (!shmImage) return;
    // The server lets go first, and the sync makes sure it has, before the image and this
    // process's mapping are removed. As the segment is already marked for removal, the last detach
    // frees it.
    XShmDetach(dpy, &seg);
    XSync(dpy, False);
    XDestroyImage(shmImage);
    shmdt(seg.shmaddr);
    shmImage = nullptr;
  }

  XImage* shmFor(Visual* visual, int depth, int w, int h) {
    if (shmImage && shmImage->width == w && shmImage->height == h && shmImage->depth == depth)
      return shmImage;
    // Must come before seg is reset, because it detaches using the old record.
    dropShm();
    // The image keeps a pointer to its segment record (XShmGetImage reads it on every call):
    // the record is the member, which lives as long as the image.
    seg = XShmSegmentInfo{};
    // Created without data, since the segment's size depends on the row length Xlib chooses: 100 ×
    // 50 pixels at 32 bits need 400 * 50 = 20000 bytes.
    XImage* img = XShmCreateImage(dpy, visual, depth, ZPixmap, nullptr, &seg, w, h);
    if (!img) return nullptr;
    seg.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img->bytes_per_line) * h, IPC_CREAT | 0600);
    // shm stays true here: this capture falls back to XGetImage, and the next one tries shared
    // memory again.
    if (seg.shmid < 0) {
      XDestroyImage(img);
      return nullptr;
    }
    seg.shmaddr = img->data = static_cast<char*>(shmat(seg.shmid, nullptr, 0));
    seg.readOnly = False;
    // A refused attach shows only as an X error, hence checked. Its final sync also means the
    // server has attached before the segment is marked for removal.
    bool ok =
        seg.shmaddr != reinterpret_cast<char*>(-1) && checked(dpy, [&] { XShmAttach(dpy, &seg); });
    // Removed at once: the segment lives while attached and cannot leak past the process.
    shmctl(seg.shmid, IPC_RMID, nullptr);
    if (!ok) {
      if (seg.shmaddr != reinterpret_cast<char*>(-1)) shmdt(seg.shmaddr);
      // The address is no longer mapped, so the image must not keep it.
      img->data = nullptr;
      XDestroyImage(img);
      shm = false;  // e.g. a server on another host: use XGetImage from now on
      return nullptr;
    }
    shmImage = img;
    return img;
  }

  // Returns a text property as UTF-8, or an empty string when it is missing or cannot be
  // converted.
  std::string text(::Window w, Atom prop) {
    XTextProperty tp{};
    std::string out;
    if (!XGetTextProperty(dpy, w, &tp, prop) || !tp.value) return out;
    if (tp.encoding == utf8 || tp.encoding == XA_STRING) {
      if (tp.encoding == utf8) {
        out.assign(reinterpret_cast<char*>(tp.value), tp.nitems);
      } else {  // Latin-1
        for (unsigned long i = 0; i < tp.nitems; ++i) {
          unsigned char c = tp.value[i];
          if (c < 0x80) {
            out.push_back(static_cast<char>(c));
          } else {
            // Latin-1 above 0x7F becomes two bytes: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 =
            // 0xA9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
          }
        }
      }
    } else {
      char** list = nullptr;
      int n = 0;
      // A positive result counts characters that could not be converted but still delivers a list;
      // only negative values are errors.
      if (Xutf8TextPropertyToTextList(dpy, &tp, &list, &n) >= Success && n > 0 && list) {
        out = list[0];
      }
      if (list) XFreeStringList(list);
    }
    XFree(tp.value);
    return out;
  }

  bool hasWmState(::Window w) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // Length 0 asks for no content: the type alone tells whether the property exists.
    bool has = XGetWindowProperty(dpy, w, wmState, 0, 0, False, AnyPropertyType, &type, &format, &n,
                                  &after, &data) == Success &&
               type != None;
    if (data) XFree(data);
    return has;
  }

  // The application's window inside a window manager's frame; the window itself without one.
  ::Window client(::Window top, int depth = 0) {
    // Window managers put WM_STATE on the client window, not on their frame. The test precedes the
    // depth limit, so windows up to three levels below the top are examined.
    if (hasWmState(top)) return top;
    if (depth >= 3) return None;
    ::Window root, parent, *kids = nullptr;
    unsigned int n = 0;
    ::Window found = None;
    if (XQueryTree(dpy, top, &root, &parent, &kids, &n)) {
      // XQueryTree lists children bottom to top, so counting down tries the topmost first.
      for (unsigned int i = n; i-- > 0 && found == None;) found = client(kids[i], depth + 1);
    }
    if (kids) XFree(kids);
    return found;
  }
};

ScreenCapture::~ScreenCapture() {
  if (!state_) return;
  // Detaching the segment needs the connection, so this comes before XCloseDisplay.
  state_->dropShm();
  XCloseDisplay(state_->dpy);
}

std::unique_ptr<ScreenCapture> ScreenCapture::open(const std::string& display, bool useShm) {
  installErrorHandler();
  Display* dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!dpy) return nullptr;
  std::unique_ptr<ScreenCapture> sc(new ScreenCapture());
  sc->state_ = std::make_unique<State>();
  State& s = *sc->state_;
  s.dpy = dpy;
  // This only shows that the server has the extension; whether it can reach this process's memory
  // is found at the first attach.
  s.shm = useShm && XShmQueryExtension(dpy);
  s.netWmName = XInternAtom(dpy, "_NET_WM_NAME", False);
  s.utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  s.wmState = XInternAtom(dpy, "WM_STATE", False);
  return sc;
}

bool ScreenCapture::usesShm() const { return state_->shm; }

std::vector<ScreenCapture::Window> ScreenCapture::windows() {
  State& s = *state_;
  std::vector<Window> out;
  ::Window root = DefaultRootWindow(s.dpy), r, parent, *kids = nullptr;
  unsigned int n = 0;
  XSync(s.dpy, False);
  if (!XQueryTree(s.dpy, root, &r, &parent, &kids, &n)) return out;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes top{};
    // A window can vanish between the listing and this request; it is then left out.
    if (!XGetWindowAttributes(s.dpy, kids[i], &top)) continue;
    // Override-redirect windows, such as menus and tooltips, bypass the window manager and are not
    // listed.
    if (top.map_state != IsViewable || top.override_redirect) continue;
    ::Window c = s.client(kids[i]);
    if (c == None) c = kids[i];
    XWindowAttributes a{};
    if (!XGetWindowAttributes(s.dpy, c, &a)) continue;
    Window w;
    w.id = c;
    w.name = s.text(c, s.netWmName);
    if (w.name.empty()) w.name = s.text(c, XA_WM_NAME);
    XClassHint hint{};
    if (XGetClassHint(s.dpy, c, &hint)) {
      if (hint.res_class) w.className = hint.res_class;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    ::Window child;
    int x = 0, y = 0;
    // A client's own x and y are relative to its parent, so its origin is translated to the root.
    // A client at (4,24) in a borderless frame at (100,80) gives (104,104).
    XTranslateCoordinates(s.dpy, c, root, 0, 0, &x, &y, &child);
    w.frame = {x, y, a.width, a.height};
    out.push_back(std::move(w));
  }
  if (kids) XFree(kids);
  XSync(s.dpy, False);
  lastXError.store(0);  // windows that went away meanwhile were skipped above
  return out;
}

std::optional<ScreenCapture::Window> ScreenCapture::findWindow(const std::string& name) {
  // Lists afresh on each call. Among equal titles the lowest in the stack wins, as the list runs
  // bottom to top.
  for (auto& w : windows()) {
    if (w.name == name) return w;
  }
  return std::nullopt;
}

std::optional<ScreenCapture::Image> ScreenCapture::capture(uint64_t window, Rect area,
                                                           Format format) {
  Image out;
  if (!capture(window, area, out, format)) return std::nullopt;
  return out;
}

bool ScreenCapture::capture(uint64_t window, Rect area, Image& out, Format format) {
  State& s = *state_;
  ::Window win = static_cast<::Window>(window);
  XWindowAttributes a{};
  if (!checked(s.dpy, [&] { XGetWindowAttributes(s.dpy, win, &a); })) return false;
  if (a.map_state != IsViewable) return false;
  // Clips to the window, adding as long so that x + width cannot overflow int. With x = -10 and
  // width 50 in a window 30 wide, x0 is 0 and x1 is min(40, 30) = 30. The image's first pixel is
  // then at x0, not at area.x.
  int x0 = std::max(area.x, 0), y0 = std::max(area.y, 0);
  int x1 = std::min<long>(static_cast<long>(area.x) + area.width, a.width);
  int y1 = std::min<long>(static_cast<long>(area.y) + area.height, a.height);
  if (x1 <= x0 || y1 <= y0) return false;
  int w = x1 - x0, h = y1 - y0;

  XImage* img = nullptr;
  // The shared image belongs to State and must survive this call; one from XGetImage is destroyed
  // here.
  bool owned = false;
  if (s.shm) {
    XImage* si = s.shmFor(a.visual, a.depth, w, h);
    Bool ok = False;
    // On failure img stays null, and this capture goes on with XGetImage.
    if (si && checked(s.dpy, [&] { ok = XShmGetImage(s.dpy, win, si, x0, y0, AllPlanes); }) && ok)
      img = si;
  }
  if (!img) {
    if (!checked(s.dpy, [&] { img = XGetImage(s.dpy, win, x0, y0, w, h, AllPlanes, ZPixmap); }) ||
        !img) {
      if (img) XDestroyImage(img);
      return false;
    }
    owned = true;
  }

  out.width = w;
  out.height = h;
  out.pixels.resize(static_cast<size_t>(w) * h * 4);
  const bool rgba = format == Format::RGBA;
  // True when each pixel lies in memory as blue, green, red, padding, which lets rows be handled
  // as bytes. Other layouts go through XGetPixel and the masks.
  const bool fast = img->bits_per_pixel == 32 && img->byte_order == LSBFirst &&
                    img->red_mask == 0xFF0000 && img->green_mask == 0xFF00 &&
                    img->blue_mask == 0xFF;
  for (int y = 0; y < h; ++y) {
    uint8_t* dst = out.pixels.data() + static_cast<size_t>(y) * w * 4;
    if (fast) {
      // Source rows advance by bytes_per_line, which may include padding; destination rows are
      // packed.
      const uint8_t* src = reinterpret_cast<const uint8_t*>(img->data) +
                           static_cast<size_t>(y) * img->bytes_per_line;
      if (!rgba) {
        // The server's layout already: one pass that makes the padding byte opaque.
        for (int x = 0; x < w; ++x) {
          uint32_t p;
          std::memcpy(&p, src + x * 4, 4);
          // On a little-endian host the top byte of p is the fourth in memory: 10 20 30 00 becomes
          // 10 20 30 FF.
          p |= 0xFF000000u;
          std::memcpy(dst + x * 4, &p, 4);
        }
        continue;
      }
      for (int x = 0; x < w; ++x, src += 4, dst += 4) {
        // Red and blue trade places, since the source starts with blue.
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = 255;
      }
    } else {
      for (int x = 0; x < w; ++x, dst += 4) {
        unsigned long p = XGetPixel(img, x, y);
        uint8_t r = channel(p, img->red_mask), g = channel(p, img->green_mask),
                b = channel(p, img->blue_mask);
        dst[0] = rgba ? r : b;
        dst[1] = g;
        dst[2] = rgba ? b : r;
        dst[3] = 255;
      }
    }
  }
  if (owned) XDestroyImage(img);
  return true;
}

}  // namespace marovek

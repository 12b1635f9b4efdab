/*
 * Drives the watcher from datagrams and a timed loop, and holds the replay and snapshot modes. An
 * accepted command renews the keep-alive time, which the loop checks before each capture pass.
 * Work on frames and recognition is handed to their queues, while pointer work, capture and
 * process exit go through hooks that may be unset. Replay feeds saved images to the same watcher,
 * and the snapshot only captures the window and writes a picture.
 */
#include "tools/libwatch/Program.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "platform/Clock.h"
#include "platform/Queue.h"
#include "platform/UdpPorts.h"
#include "platform/image/Png.h"
#include "platform/screen/ScreenCapture.h"
#include "tools/libwatch/Capture.h"
#include "tools/libwatch/Command.h"
#include "tools/libwatch/Watcher.h"

namespace marovek {

// The keep-alive time starts at construction, so the core has the full 15 s to send its first
// command.
Program::Program(WatchState& state, Watcher& watcher)
    : st_(state), watcher_(watcher), lastKa_(watchSeconds()) {}

bool Program::senderAllowed(const NetAddress& from, const std::string& procRoot) {
  if (from.port() != CORE_PORT) return false;
  const std::string host = from.host();
  if (host != "127.0.0.1" && host != "::ffff:127.0.0.1") return false;
  auto owner = UdpPorts::bound(CORE_PORT, UdpPorts::loopback4(), procRoot);
  // Address and port alone do not tell which user sent the datagram; the owner of the bound socket
  // does. No owner found means refusal.
  return owner && owner->uid == getuid();
}

void Program::onDatagram(std::string_view bytes) {
  auto cmd = Command::parse(bytes);
  if (!cmd) return;
  if (cmd->kind == Command::Kind::Quit) {
    if (exit) exit(0);
    return;
  }
  // Unknown commands get this far too, so the core can stay connected by sending any valid text.
  lastKa_ = watchSeconds();
  switch (cmd->kind) {
    case Command::Kind::Rows: {
      watcher_.rowsAsked();
      // The frame may arrive on another queue after cmd is gone, so the area is captured by copy
      // and the reading is moved to the recognition queue.
      auto read = [this, area = cmd->area](FramePtr f) {
        st_.ocrQ->async([this, area, f] { watcher_.rows(area, f); });
      };
      if (freshFrame)
        freshFrame(read);
      else
        read(nullptr);
      break;
    }
    case Command::Kind::Trace:
      // The cap is applied in 64 bits, before narrowing, so a huge count becomes 400 instead of
      // wrapping.
      watcher_.traceLeft.store(static_cast<int>(std::min<int64_t>(cmd->n, 400)));
      break;
    case Command::Kind::Db: {
      const bool on = cmd->area == "1";
      // exchange() yields the previous mode, so the reset happens only when going from on to off;
      // repeating "db 0" does not reset again. Any value but "1" means off.
      const bool was = st_.dbMode.exchange(on);
      if (was && !on) watcher_.reset();
      watcher_.refocus();
      break;
    }
    case Command::Kind::Focus:
      st_.framesQ->async([this, area = cmd->area] { watcher_.focusClick(area); });
      break;
    case Command::Kind::Click:
      if (click) click(cmd->x, cmd->y);
      break;
    case Command::Kind::Scroll:
    case Command::Kind::ScrollW:
      if (scroll) scroll(cmd->area, cmd->n, cmd->kind == Command::Kind::ScrollW);
      break;
    default:
      break;
  }
}

void Program::startWatchLoop() { loopStep(); }

void Program::loopStep() {
  if (watchSeconds() - lastKa_ > KEEPALIVE_S) {
    if (exit) exit(0);
    return;
  }
  // The pause begins when the pass calls this, so passes do not overlap however long one takes. A
  // restart hook that never calls it ends the loop, and with it the keep-alive check.
  auto next = [this] {
    Queue::main().asyncAfter(std::chrono::milliseconds(static_cast<int>(LOOP_PAUSE_S * 1000)),
                             [this] { loopStep(); });
  };
  if (restart)
    restart(next);
  else
    next();
}

int runReplay(WatchState& st, Watcher& watcher, const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error code form does not throw: a folder that cannot be opened yields no names, and the
  // replay still returns 0.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() > 4 && name.ends_with(".png")) names.push_back(name);
  }
  // Directory order is unspecified. Sorting is by string, so "10.png" comes before "9.png" unless
  // numbers are padded.
  std::sort(names.begin(), names.end());
  // A trace image is the left fifth of a frame; a larger picture is no trace image.
  constexpr size_t MAX_PIXELS = size_t{1} << 21;
  for (const auto& name : names) {
    auto img = Png::readFile(folder + "/" + name, MAX_PIXELS, size_t{32} << 20);
    if (!img) continue;
    auto f = std::make_shared<Frame>();
    // The full width is restored, so a 200 pixel image gives a 1000 pixel frame and limits
    // relative to the width keep their meaning.
    f->w = img->width * 5;
    f->h = img->height;
    f->stride = static_cast<size_t>(f->w) * 4;
    // Grey 0.09 behind, the image at the left edge, blended by its alpha.
    f->bytes.assign(f->stride * f->h, 23);
    for (size_t i = 3; i < f->bytes.size(); i += 4) f->bytes[i] = 255;
    for (int y = 0; y < img->height; ++y) {
      const uint8_t* s = &img->pixels[static_cast<size_t>(y) * img->width * 4];
      uint8_t* d = &f->bytes[static_cast<size_t>(y) * f->stride];
      for (int x = 0; x < img->width; ++x, s += 4, d += 4) {
        const int a = s[3];
        // At alpha 128, a value of 200 over the ground of 23 gives 111.
        for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>((s[c] * a + d[c] * (255 - a)) / 255);
      }
    }
    // The name is flushed ahead of the frame's reports; timings go to stderr and stay out of that
    // output.
    std::printf("#%s\n", name.c_str());
    std::fflush(stdout);
    const double t0 = hrMs();
    watcher.handle(f);
    std::fprintf(stderr, "%.2f\n", hrMs() - t0);
    // The time above covers handle() alone. This empty job then waits its turn on the recognition
    // queue before the next image is started.
    st.ocrQ->sync([] {});
  }
  return 0;
}

int runShot(WatchState& st, const std::string& file) {
  auto screen = openScreen();
  if (!screen) {
    st.log("снимок: нет соединения с дисплеем");
    return 1;
  }
  auto win = largestSerato(screen->windows());
  if (!win) {
    st.log("нет окна Serato");
    return 1;
  }
  const int w = static_cast<int>(win->frame.width), h = static_cast<int>(win->frame.height);
  auto img = screen->capture(win->id, {0, 0, w, h});
  // A window resized between listing and capture is refused, since the copy below indexes the
  // pixels by the listed size.
  if (!img || img->width != w || img->height != h) {
    st.log("снимок: окно недоступно");
    return 1;
  }
  // One pixel per point here; the picture is made at the size a doubled display would give.
  const int W = 2 * w, H = 2 * h;
  // Each source pixel fills a 2×2 block: target (5, 3) comes from source (2, 1). The cast makes
  // the size product 64-bit where size_t is.
  std::vector<uint8_t> big(static_cast<size_t>(W) * H * 4);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      std::copy_n(&img->pixels[(static_cast<size_t>(y / 2) * w + x / 2) * 4], 4,
                  &big[(static_cast<size_t>(y) * W + x) * 4]);
  auto png = Png::encodeBgra(big.data(), W, H, static_cast<size_t>(W) * 4);
  if (!png) {
    st.log("снимок: не удалось закодировать PNG");
    return 1;
  }
  if (!Png::writeFile(file, *png)) {
    st.log("снимок: не удалось записать " + file);
    return 1;
  }
  st.log("снимок: " + file + " " + std::to_string(W) + "×" + std::to_string(H));
  return 0;
}

}  // namespace marovek

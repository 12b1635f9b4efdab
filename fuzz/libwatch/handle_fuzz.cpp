// The frame analysis on small arbitrary frames: the first two bytes give the size, the rest the
// BGRA pixels. Reports may be anything; the analysis must not crash or read outside the frame.
#include <cstdint>
#include <cstdlib>

#include "platform/Queue.h"
#include "tools/libwatch/Watcher.h"

using namespace marovek;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static WatchState st;
  static Watcher* w = [] {
    st.replay = true;  // no restart requests, nothing sent
    st.ocrQ = Queue::serial("ocr");
    st.framesQ = Queue::serial("frames");
    auto* watcher = new Watcher(st);
    watcher->vision = [](const Crop&) { return std::string("1"); };
    watcher->rowsReader = [](const std::string&, const Frame&) {
      return std::vector<RowRecord>{{"Row", 1, 10, 0}};
    };
    return watcher;
  }();
  if (size < 2) return 0;
  auto f = std::make_shared<Frame>();
  f->w = 1 + data[0] % 96;
  f->h = 1 + data[1] % 96;
  f->stride = static_cast<size_t>(f->w) * 4 + data[0] % 3 * 4;
  f->bytes.resize(f->stride * f->h);
  for (size_t i = 0; i < f->bytes.size(); ++i) f->bytes[i] = size > 2 ? data[2 + i % (size - 2)] : 0;
  w->handle(f);
  auto b = w->bandsNow();
  if (b.crate.y1 >= f->h || b.track.y1 >= f->h) std::abort();
  return 0;
}

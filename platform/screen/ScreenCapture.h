#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace marovek {

// Lists the top-level windows of an X display and captures areas of them.
// One object holds one display connection; use it from one thread at a time.
class ScreenCapture {
 public:
  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
  };

  struct Window {
    uint64_t id = 0;        // the window to capture (the client window under any frame)
    std::string name;       // title (_NET_WM_NAME, else WM_NAME)
    std::string className;  // WM_CLASS class part: the owning program
    Rect frame;             // position on the screen and size, in pixels
  };

  enum class Format { BGRA, RGBA };

  struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;  // width × height × 4, rows packed, alpha 255
  };

  ~ScreenCapture();
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  // Connects to `display` (empty: $DISPLAY). Null when there is no display to talk to.
  // `useShm` false forces the plain XGetImage path.
  static std::unique_ptr<ScreenCapture> open(const std::string& display = "", bool useShm = true);

  // Mapped top-level windows, bottom to top in stacking order.
  std::vector<Window> windows();
  // The first listed window whose title equals `name` exactly.
  std::optional<Window> findWindow(const std::string& name);

  // Captures `area` (window coordinates) of `window`, clipped to the window. Nothing when the
  // window is gone, unmapped, or the clipped area is empty.
  std::optional<Image> capture(uint64_t window, Rect area, Format format = Format::BGRA);
  // The same into `into`, whose buffer is reused: a poller that captures the same area again
  // and again allocates nothing. False (and `into` unspecified) where the above gives nothing.
  bool capture(uint64_t window, Rect area, Image& into, Format format = Format::BGRA);

  bool usesShm() const;

 private:
  ScreenCapture() = default;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace marovek

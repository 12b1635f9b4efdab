// The app's keystroke service: takes the core's commands on UDP 127.0.0.1:47402 and posts the
// matching keys into Serato DJ Pro, bringing its window to the front first. It also runs the
// iPhone MIDI script, writes the diagnosis line, and is the app's writer of helper-log lines.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/app/KeyCommand.h"

namespace marovek {
class FdSource;
class Queue;
}  // namespace marovek

namespace marovek::app {

class Keys {
 public:
  // What the service needs of the display. Calls come from the main queue and from the
  // posting queue; an implementation keeps them apart itself.
  class Desk {
   public:
    virtual ~Desk() = default;
    // Serato's window; 0 when it does not run (or shows no window).
    virtual uint64_t serato() = 0;
    virtual bool isActive(uint64_t window) = 0;
    // The polite request to come forward, and the direct raise-and-focus nudge.
    virtual void activate(uint64_t window) = 0;
    virtual void nudge(uint64_t window) = 0;
    // The name of the program in front; "" when none.
    virtual std::string frontName() = 0;
    // Another client holds the keyboard (keys reach only it).
    virtual bool secureInput() = 0;
    // A key down or up; false when it cannot be posted.
    virtual bool press(uint32_t keysym, bool down) = 0;
    // One character typed (press and release, Shift as needed).
    virtual bool type(uint32_t keysym) = 0;
    // Makes sure every keysym of the list has a key, changing the keyboard map where needed.
    virtual void prepare(const std::vector<uint32_t>& keysyms) = 0;
    // Undoes the keyboard-map changes prepare, press and type made for missing keysyms.
    virtual void restoreKeys() = 0;
  };

  struct Config {
    std::string logFile;    // the helper log
    std::string resources;  // the bundle's resources folder (the iPhone MIDI script)
    uint16_t port = 47402;
    // The display; null when it cannot be reached. Default: the X display with XTest.
    std::function<std::unique_ptr<Desk>()> openDesk;
    // MAROVEK_KEYS_OFF present, any value. Default: the environment.
    std::function<bool()> keysOff;
    // Waits between posted events, on the posting queue. Default: sleeps.
    std::function<void(int ms)> pause;
  };

  static constexpr const char* SERATO_CLASS = "Serato DJ Pro";
  static constexpr const char* SCRIPT = "enable-iphone-midi.sh";
  static constexpr int FRONT_CHECKS = 50, NUDGE_AT = 30, CHECK_MS = 20, SETTLE_MS = 30;
  static constexpr int RETRY_MS = 2000;

  explicit Keys(Config config);
  ~Keys();
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;

  // The app's one service: the running bundle's resources and the helper log under $HOME.
  static Keys& shared();

  // Opens the channel (main queue); a taken port is tried again every 2 s.
  void start();
  // One datagram of the channel.
  void handle(std::string_view datagram);
  void run(const KeyCommand& command);

  void pressInSerato(uint32_t keysym, int times = 1);
  void findInSerato(const std::string& text);
  void endFindInSerato();
  // Runs `action` on the posting queue once `window` is in front; never when it does not come.
  void front(uint64_t window, std::function<void()> action);
  void enableIPhoneMIDI();
  void diagnose();
  // One line in the helper log: the local time ("3:04:05 PM"), a space, the text.
  void note(std::string_view text) const;
  static void note(const std::string& logFile, std::string_view text);
  // Who holds 127.0.0.1:<port>: "pid comm" of each process, space-separated; "?" for none.
  static std::string portHolder(uint16_t port, const std::string& proc = "/proc");

  bool listening() const { return fd_ >= 0; }
  bool warned() const { return warned_; }
  bool scriptRunning() const { return scriptRunning_; }
  // Posting work queued or running (tests wait for it to drain).
  int pending() const { return pending_.load(); }

 private:
  struct Event {
    uint32_t keysym = 0;
    enum { Down, Up, Type } what = Down;
    int waitMs = 0;  // after the event
  };
  Desk* desk();
  bool trusted();
  void onReadable();
  void stopListening();
  // Posts the events while `window` keeps the focus; the rest is dropped when it loses it.
  void post(uint64_t window, const std::vector<Event>& events);
  static void shortcut(std::vector<Event>& events, uint32_t key, int waitMs);
  void inSerato(std::vector<Event> events);
  void go(std::function<void()> action);
  void waitFront(uint64_t window, int tries, std::function<void()> action);
  void nextFront();

  Config config_;
  std::unique_ptr<Desk> desk_;
  bool deskTried_ = false;
  int fd_ = -1;
  std::shared_ptr<FdSource> source_;
  bool warned_ = false;
  bool fronting_ = false;  // a command waits for Serato to come forward
  std::deque<std::pair<uint64_t, std::function<void()>>> queued_;
  bool scriptRunning_ = false;
  std::atomic<int> pending_{0};
  std::shared_ptr<Queue> posting_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace marovek::app

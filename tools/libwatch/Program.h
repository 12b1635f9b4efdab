#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/NetAddress.h"
#include "tools/libwatch/Frame.h"
#include "tools/libwatch/WatchState.h"

namespace marovek {

class Watcher;

// The watcher's channel side and life: which datagrams count, the command handler, and the
// watch loop that keeps the capture matched and ends the process once the core is silent.
// Everything runs on the main queue.
class Program {
 public:
  static constexpr uint16_t CORE_PORT = 47404;     // reports go there; commands come from it
  static constexpr uint16_t COMMAND_PORT = 47405;  // commands arrive here
  static constexpr double KEEPALIVE_S = 15;
  static constexpr double LOOP_PAUSE_S = 3;

  Program(WatchState& state, Watcher& watcher);

  // A datagram counts only when it comes from the core's own socket: 127.0.0.1:47404, held by
  // this program's user. Any local process could otherwise make the watcher click.
  static bool senderAllowed(const NetAddress& from, const std::string& procRoot = "/proc");

  // The command handler for one datagram that passed the sender check.
  void onDatagram(std::string_view bytes);

  // Starts the watch loop: the first restart at once, then one every 3 s after the last ended.
  void startWatchLoop();

  // Hooks: exit(status) ends the process; restart(then) runs one capture pass and then `then`
  // on the main queue; click and scroll are the pointer work.
  std::function<void(int)> exit;
  std::function<void(std::function<void()>)> restart;
  std::function<void(double, double)> click;
  std::function<void(const std::string&, int64_t, bool)> scroll;
  // A frame grabbed after the call, handed to the callback (on any queue; null when there is
  // no stream). The rows asked for are read from it: the frames in analysis can be from before
  // a scroll or click the asker just made.
  std::function<void(std::function<void(FramePtr)>)> freshFrame;

  double lastKa() const { return lastKa_; }

 private:
  void loopStep();

  WatchState& st_;
  Watcher& watcher_;
  double lastKa_;
};

// Replay mode: analyses the saved trace images of a folder (".png" names in string order) and
// prints the reports; returns the exit status (0).
int runReplay(WatchState& state, Watcher& watcher, const std::string& folder);
// Snapshot mode: writes a PNG of Serato's window at twice its size; returns the exit status.
int runShot(WatchState& state, const std::string& file);

}  // namespace marovek

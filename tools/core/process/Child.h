// One run of a child program over the child-process channel: the child gets one end of a
// local stream socket as descriptor 3 and exchanges JSON objects with us, one per line.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "shared/JS.h"
#include "shared/LineReader.h"

namespace marovek {

class FdSource;
class ProcessSource;

class Child : public std::enable_shared_from_this<Child> {
 public:
  // Bytes that may wait for a child that is slow to read; past this the channel is closed.
  static constexpr size_t MAX_QUEUED = 16u << 20;

  // A Child lives in a shared_ptr: its sources hold it weakly and do nothing once it is gone.
  static std::shared_ptr<Child> make(std::string path);

  const std::string path;

  // Set before start(); called on the main queue. onMessage gets every line whose value is an
  // object; onExit gets the exit status (0-255) or minus the signal that ended the child.
  std::function<void(const JS&)> onMessage;
  std::function<void(int)> onExit;
  // Where the channel's own trouble is reported; one line per event.
  std::function<void(std::string_view)> log;

  // Spawns the child and opens the channel; false when the socket pair or the spawn fails.
  // A Child runs once: a restart makes a new one.
  bool start();
  // Queues one line for the child; any thread. Never blocks on a child that stops reading:
  // what the socket does not take waits in a bounded queue served when it drains. Does
  // nothing once the channel is closed.
  void send(const JS& value);
  // Signals the child if it was started and has not been reaped yet.
  void kill(int signal = SIGTERM);
  // Stops reading and closes our end; the child sees end of file. Main queue; idempotent.
  void closed();

  bool connected() const;
  pid_t pid() const;

  ~Child();

 private:
  struct Token {};

 public:
  Child(Token, std::string path);

 private:
  void onReadable();
  void onWritable();
  void onExited(int status);
  // Hands every complete line to onMessage; false once the channel closed meanwhile.
  bool deliver();
  // Reads what the socket still holds and delivers it (used when the child has exited).
  void drain();
  // Writes queued bytes until the socket is full; with mu_ held.
  void flushLocked();
  void report(std::string_view text);

  mutable std::mutex mu_;  // fd_, the write queue and the write source
  pid_t pid_ = 0;
  int fd_ = -1;
  bool reaped_ = false;
  bool writeFailed_ = false;
  bool writing_ = false;  // the write source is resumed
  std::string out_;       // queued bytes not yet taken by the socket
  size_t outPos_ = 0;
  std::shared_ptr<FdSource> rsrc_;
  std::shared_ptr<FdSource> wsrc_;
  std::shared_ptr<ProcessSource> exit_;
  LineReader buf_;  // main queue only
};

}  // namespace marovek

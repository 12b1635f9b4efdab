// The built MAROVEK Link run as the core runs it: a child over a local socket pair on
// descriptor 3 (NODE_CHANNEL_FD), JSON lines both ways. The test plays the core.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/JS.h"

namespace marovek::test {

class LinkRun {
 public:
  using ms = std::chrono::milliseconds;
  using Env = std::vector<std::pair<std::string, std::string>>;

  // Starts the Link with MAROVEK_SUPPORT_DIR = support and the extra variables.
  explicit LinkRun(const std::string& support, const Env& env = {});
  // Starts another child program the same way, with these arguments; its standard output
  // goes to the file `out` when given.
  LinkRun(const std::string& program, const std::string& support, const Env& env,
          const std::string& out, const std::vector<std::string>& args = {});
  ~LinkRun();
  LinkRun(const LinkRun&) = delete;
  LinkRun& operator=(const LinkRun&) = delete;

  static std::string path();
  pid_t pid() const { return pid_; }

  bool send(const JS& object);
  bool sendRaw(const std::string& bytes);
  // Closes our end of the channel: the Link sees its end.
  void closeChannel();

  // Every object read so far, in order.
  const std::vector<JS>& messages() const { return messages_; }
  size_t mark() const { return messages_.size(); }
  // Reads until some message from index `from` on satisfies pred; that message, or none.
  std::optional<JS> waitFor(const std::function<bool(const JS&)>& pred, ms wait = ms(5000),
                            size_t from = 0);
  // The index of the first message from `from` on that satisfies pred, read within the time.
  std::optional<size_t> waitIndex(const std::function<bool(const JS&)>& pred, ms wait = ms(5000),
                                  size_t from = 0);
  // Reads messages until cond holds (checked every few milliseconds); false at the time-out.
  bool waitUntil(const std::function<bool()>& cond, ms wait = ms(5000));
  // Reads whatever comes within the time.
  void pump(ms wait);
  // Messages from `from` on that satisfy pred.
  size_t count(const std::function<bool(const JS&)>& pred, size_t from = 0) const;

  // Helpers by key.
  std::optional<JS> waitLog(const std::string& text, ms wait = ms(5000), size_t from = 0);
  std::optional<JS> waitKey(const std::string& key, ms wait = ms(5000), size_t from = 0);
  size_t logs(const std::string& text, size_t from = 0) const;
  // The "state" value of the last state report read so far.
  std::optional<JS> lastState() const;
  // The device object of an id in the last state report.
  std::optional<JS> device(const std::string& id) const;

  // True when no process the Link started is left, running or unreaped: what a notifier it
  // started has written is all it will write.
  bool childless() const;

  // The exit status (or minus the signal) within the time; none while it runs.
  std::optional<int> waitExit(ms wait);

 private:
  bool readSome(std::chrono::steady_clock::time_point until);
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
  std::vector<JS> messages_;
  std::optional<int> status_;
};

// A folder that is removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& text, int mode = 0644) const;
  std::string read(const std::string& name) const;

 private:
  std::string path_;
};

// Writes a whole file with the given permissions.
void writeFile(const std::string& path, const std::string& text, int mode = 0644);

// Gives this test process (and the children it starts) a host name of its own, so that the
// Link's Bonjour name never meets another test's (the network itself is isolated by CTest).
// Call at the start of a test, before any thread is started.
void ownHostName(const std::string& hostname);

// A notify-send that records its arguments, one per line, in `log`; the folder goes first on
// PATH.
std::string recordingNotifier(const TempDir& dir, const std::string& log);

}  // namespace marovek::test

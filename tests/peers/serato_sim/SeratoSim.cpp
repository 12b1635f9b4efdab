/*
 * Installs the library simulator as a fake app bundle, runs it as a child process and talks to it
 * in lines of text over two pipes. Commands go out through `send`; `pump` turns the child's output
 * into `events`, and `waitFor` steps through those with the shared position `seen`. `install`
 * gives the path that `start` takes, and `start` returns true only once the child has reported
 * "ready". `quit` asks the child to end, while `kill`, which the destructor also runs, forces it
 * and closes both pipes.
 */
#include "tests/peers/serato_sim/SeratoSim.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "platform/Preferences.h"
#include "platform/Process.h"
#include "platform/Queue.h"
#include "platform/Spawn.h"

namespace marovek::test {

namespace fs = std::filesystem;

std::string SeratoSim::builtPath() { return SERATO_SIM_PATH; }

std::string SeratoSim::bundleExe(const std::string& home) {
  return home + "/Applications/Serato DJ Pro.app/Contents/MacOS/Serato DJ Pro";
}

std::string SeratoSim::install(const std::string& home, const std::optional<std::string>& version) {
  std::string exe = bundleExe(home);
  fs::path contents = fs::path(exe).parent_path().parent_path();
  std::error_code ec;
  fs::create_directories(fs::path(exe).parent_path(), ec);
  // A copy, not a link: the process must run from inside the bundle.
  fs::copy_file(builtPath(), exe, fs::copy_options::overwrite_existing, ec);
  if (ec) return "";
  Preferences::Dict info{{"CFBundleIdentifier", {std::string("com.serato.seratodj")}},
                         {"CFBundleExecutable", {std::string("Serato DJ Pro")}}};
  // Without a version the key is left out of the plist altogether.
  if (version) info.push_back({"CFBundleShortVersionString", {*version}});
  std::string xml = Preferences::serialize({info});
  int fd =
      ::open((contents / "Info.plist").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "";
  bool ok = ::write(fd, xml.data(), xml.size()) == static_cast<ssize_t>(xml.size());
  ::close(fd);
  return ok ? exe : "";
}

SeratoSim::~SeratoSim() { kill(); }

bool SeratoSim::start(const std::string& exe, const std::string& home, const Env& env, ms limit) {
  int toSim[2], fromSim[2];
  // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
  // own stdin open and never see it end.
  if (::pipe2(toSim, O_CLOEXEC) != 0) return false;
  if (::pipe2(fromSim, O_CLOEXEC) != 0) {
    ::close(toSim[0]);
    ::close(toSim[1]);
    return false;
  }
  Spawn::Options o;
  o.dup(toSim[0], 0).dup(fromSim[1], 1).setEnv("HOME", home);
  for (const auto& [k, v] : env) o.setEnv(k, v);
  pid = Spawn::start(exe, {}, o);
  ::close(toSim[0]);
  ::close(fromSim[1]);
  in_ = toSim[1];
  out_ = fromSim[0];
  ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) | O_NONBLOCK);
  if (pid < 0) {
    kill();
    return false;
  }
  // On a timeout the child is left running, with `pid` and the pipes still set, until `kill` or
  // the destructor.
  return waitFor("ready", limit).has_value();
}

void SeratoSim::send(std::string_view line) {
  std::string text = std::string(line) + "\n";
  std::string_view rest = text;
  while (!rest.empty() && in_ >= 0) {
    ssize_t n = ::write(in_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void SeratoSim::pump() {
  char buf[65536];
  while (out_ >= 0) {
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Nothing to read just now (the pipe is non-blocking) and end of output both stop here.
    if (n <= 0) return;
    partial_.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    // After "a\nb" the event "a" is added and "b" stays in `partial_` until its newline arrives.
    for (size_t lf; (lf = partial_.find('\n', start)) != std::string::npos; start = lf + 1) {
      auto v = JS::parse(std::string_view(partial_).substr(start, lf - start));
      events.push_back(v ? std::move(*v) : JS(partial_.substr(start, lf - start)));
    }
    partial_.erase(0, start);
  }
}

std::optional<JS> SeratoSim::waitFor(std::string_view event, ms limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pump();
    // Events passed over are not looked at again: after A, B, waiting for B and then for A needs a
    // new A.
    for (; seen < events.size(); ++seen) {
      const JS* name = events[seen]["event"];
      if (name && name->string() && *name->string() == event) return events[seen++];
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    // Serve an in-process core while waiting.
    Queue::runMainFor(ms(2));
    pollfd p{out_, POLLIN, 0};
    if (out_ >= 0) ::poll(&p, 1, 3);
  }
}

bool SeratoSim::quit(ms limit) {
  if (pid <= 0) return true;
  send("quit");
  auto st = Process::wait(pid, limit);
  if (st) pid = -1;
  // Last output must be read before `kill` closes the pipe.
  pump();
  kill();
  return st.has_value();
}

void SeratoSim::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void SeratoSim::kill() {
  closeInput();
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    Process::wait(pid);
    // Cleared so that a second call, as from the destructor, signals nothing.
    pid = -1;
  }
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

}  // namespace marovek::test

/*
 * Turns lines of text into calls of registered handlers and writes their answers as JSON lines on
 * stdout. Static objects fill the tables of words and hooks before serve() runs the switches from
 * the environment, then the start hooks, then announces itself as ready. From then on a reader
 * thread only splits stdin into lines, and the handlers run on the main queue, so they need no
 * locks among themselves. Output can come from several threads and is serialized by a mutex.
 */
#include "tests/peers/serato_sim/SimCommands.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "platform/Queue.h"

namespace marovek::sim {

namespace {

// A static inside the function is built on first use, so Word objects in other source files can
// register whatever order static initialization takes. The transparent comparator lets run() look
// up a string_view without building a string.
std::map<std::string, Command, std::less<>>& words() {
  static std::map<std::string, Command, std::less<>> m;
  return m;
}

std::multimap<int, std::function<void(JS::Object&)>>& startHooks() {
  static std::multimap<int, std::function<void(JS::Object&)>> m;
  return m;
}

std::multimap<int, std::function<void()>>& quitHooks() {
  static std::multimap<int, std::function<void()>> m;
  return m;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

void writeAll(const std::string& text) {
  // Held across the whole loop, since one line may take several write() calls and another thread's
  // event must not land in the middle.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the test went away; nothing to tell
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads stdin on its own thread (it may be a pipe, a file or a terminal) and hands each
// complete line to the main queue; the end of stdin quits, so a test that dies leaves no
// simulator behind.
void readStdin() {
  std::thread([] {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      // A read may end mid-line: after "state\nqu" the line "state" is queued and "qu" stays
      // pending for the next read.
      size_t start = 0;
      for (size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1)
        Queue::main().async([line = pending.substr(start, lf - start)] { run(line); });
      pending.erase(0, start);
    }
    // A last line without a line feed still runs, ahead of the quit.
    Queue::main().async([pending] {
      if (!pending.empty()) run(pending);
      quit(0);
    });
  }).detach();
}

}  // namespace

Word::Word(std::string word, Command fn) {
  if (!words().emplace(std::move(word), std::move(fn)).second) std::abort();
}

StartHook::StartHook(int order, std::function<void(JS::Object&)> fn) {
  startHooks().emplace(order, std::move(fn));
}

QuitHook::QuitHook(int order, std::function<void()> fn) {
  quitHooks().emplace(order, std::move(fn));
}

std::string_view word(std::string_view& rest) {
  rest = trim(rest);
  size_t end = rest.find_first_of(" \t");
  std::string_view w = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : trim(rest.substr(end));
  return w;
}

bool integer(std::string_view text, long lo, long hi, long& out) {
  long v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end pointer check refuses trailing text such as "12x"; `out` is left untouched on failure.
  if (ec != std::errc() || p != text.data() + text.size() || v < lo || v > hi) return false;
  out = v;
  return true;
}

void run(std::string_view line) {
  std::string_view rest = line;
  std::string_view w = word(rest);
  if (w.empty()) return;
  auto it = words().find(w);
  if (it == words().end()) return error(line, "unknown command");
  it->second(rest);
}

void emit(std::string_view name, JS::Object fields) {
  // Put in front so that "event" leads the printed line, ahead of the caller's fields.
  fields.insert(fields.begin(), {"event", JS(name)});
  writeAll(JS(std::move(fields)).text() + "\n");
}

void error(std::string_view line, std::string_view why) {
  emit("error", {{"line", JS(line)}, {"why", JS(why)}});
}

std::string home() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

void serve() {
  JS::Object ready{{"pid", JS(static_cast<double>(::getpid()))}};
  if (const char* init = std::getenv("SERATO_SIM_INIT")) {
    std::string_view all = init;
    for (size_t lf; !all.empty();
         all.remove_prefix(lf == std::string_view::npos ? all.size() : lf + 1)) {
      lf = all.find('\n');
      run(all.substr(0, lf));
    }
  }
  for (auto& [order, fn] : startHooks()) fn(ready);
  emit("ready", std::move(ready));
  // Started after "ready" is written, so no answer to a stdin command can precede it.
  readStdin();
  Queue::runMain();
}

void quit(int status) {
  for (auto it = quitHooks().rbegin(); it != quitHooks().rend(); ++it) it->second();
  emit("quit");
  // Skips static destructors: the stdin thread may still be blocked in read().
  ::_exit(status);
}

namespace {
Word quitWord("quit", [](std::string_view) { quit(0); });
}  // namespace

}  // namespace marovek::sim

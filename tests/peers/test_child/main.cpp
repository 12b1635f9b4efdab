// test_child: a scriptable program at the child's end of the child-process channel, for tests
// of the parent side and of the Wi-Fi supervisor. It takes no arguments (the parent runs it
// with its path alone); everything comes from the environment:
//
//   NODE_CHANNEL_FD      the channel descriptor, as for the real children.
//   TEST_CHILD_SCRIPT    a file of commands, one per line, run in order at start.
//   TEST_CHILD_COMMANDS  commands separated by line feeds, run after the script file's.
//   TEST_CHILD_RECORD    a file to which every object received is appended as one line of
//                        compact JSON, flushed at once (so a test can read it while we run).
//   TEST_CHILD_START     a file to which one line {"argv": [...], "cwd": …, "env": {…}} is
//                        appended at start, for tests of how a supervisor runs its program.
//   TEST_CHILD_ROLE      "link" or "bridge": plays that child's channel habits. The link
//                        sends its start state report {"state":{"devices":[],"addresses":[],
//                        "connected":false}} first; the bridge ignores objects whose "cmd" is
//                        a text beginning with "NODE_". Both exit 0 at the end of the channel,
//                        as does the plain test child.
//
// Commands (a received object {"testChild": "<command>"} runs one at once, ahead of the rest
// of the script, and is not recorded):
//   send <json>        writes the value and a line feed through the child's line writer
//   raw <json string>  writes the string's bytes in one write (e.g. two lines at once, half a
//                      line, junk); "raw \"{\\\"a\\\":1}\\n\""
//   junk <n>           writes n bytes of "x" with no line feed
//   lines <n> <size>   writes n objects {"i":k,"pad":"x…"} of about size bytes each, in one
//                      write call
//   sleep <ms>         pauses the script; the channel is still read meanwhile
//   block <ms>         blocks the whole program (nothing is read), to fill the parent's queue
//   wait <n>           pauses the script until n objects have been received in all
//   until <path>       pauses the script until the file exists (a test's go-ahead)
//   every <ms> <command>  from now on also runs the command every ms (beside the script)
//   stop               ends every command started by "every"
//   on <key> <command> runs the command whenever a received object has that key; "$v" in the
//                      command stands for that key's value, as compact JSON (a phone's
//                      "took" of each list message: on bulk send {"took":$v,"from":"A"})
//   echo               from now on sends every received object back as {"echo": object}
//   fds                sends {"fds": [descriptors open at start], "stdin": target of fd 0,
//                      "env": {"NODE_CHANNEL_FD": …, "NODE_CHANNEL_SERIALIZATION_MODE": …}}
//                      (a missing variable is null)
//   shutdown           closes our writing half of the channel; the parent sees end of file
//   exit <status>      exits with that status at once
//   signal <number>    sends itself that signal (9 for SIGKILL)
//   ignore <number>    ignores that signal from now on (15: a core deaf to SIGTERM)
//   say <text>         writes the text and a line feed to standard output
// At the end of the script the program keeps serving the channel until it ends.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Queue.h"
#include "shared/Channel.h"
#include "shared/JS.h"
#include "shared/LineWriter.h"

using namespace marovek;

namespace {

struct State {
  Channel* channel = nullptr;
  std::deque<std::string> script;
  std::multimap<std::string, std::string> rules;
  std::FILE* record = nullptr;
  size_t received = 0;
  size_t waitFor = 0;
  bool paused = false;
  bool echo = false;
  bool bridge = false;
  int everyGen = 0;  // "stop" ends the repeats of earlier generations
};

State st;

void runScript();
bool run(const std::string& line);

void repeat(int64_t ms, const std::string& action, int gen) {
  Queue::main().asyncAfter(std::chrono::milliseconds(ms), [ms, action, gen] {
    if (gen != st.everyGen) return;
    run(action);
    repeat(ms, action, gen);
  });
}

JS env(const char* name) {
  const char* v = std::getenv(name);
  return v ? JS(v) : JS();
}

// The descriptors open when main() begins, before our own runtime opens any.
JS::Array openFds() {
  JS::Array fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(d);
    std::vector<int> list;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd != own) list.push_back(fd);
    }
    ::closedir(d);
    std::sort(list.begin(), list.end());
    for (int fd : list) fds.emplace_back(fd);
  }
  return fds;
}

JS::Array startFds;

JS fdReport() {
  char target[4096];
  ssize_t n = ::readlink("/proc/self/fd/0", target, sizeof target - 1);
  std::string in = n > 0 ? std::string(target, n) : "";
  return JS::Object{{"fds", startFds},
                    {"stdin", in},
                    {"env", JS::Object{{"NODE_CHANNEL_FD", env("NODE_CHANNEL_FD")},
                                       {"NODE_CHANNEL_SERIALIZATION_MODE",
                                        env("NODE_CHANNEL_SERIALIZATION_MODE")}}}};
}

// Runs one command; false when the script must pause.
bool run(const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  std::string rest;
  std::getline(in >> std::ws, rest);
  int fd = st.channel->fd();
  if (cmd == "send") {
    if (auto v = JS::parse(rest)) {
      st.channel->send(*v);
    } else {
      std::fprintf(stderr, "test_child: bad json: %s\n", rest.c_str());
    }
  } else if (cmd == "raw") {
    auto v = JS::parse(rest);
    if (v && v->string() && fd >= 0) writeAll(fd, *v->string());
  } else if (cmd == "junk") {
    if (fd >= 0) writeAll(fd, std::string(std::stoull(rest), 'x'));
  } else if (cmd == "lines") {
    std::istringstream r(rest);
    size_t n = 0, size = 0;
    r >> n >> size;
    std::string all;
    for (size_t k = 0; k < n; ++k) {
      JS{JS::Object{{"i", k}, {"pad", std::string(size, 'x')}}}.write(all);
      all += '\n';
    }
    if (fd >= 0) writeAll(fd, all);
  } else if (cmd == "sleep") {
    st.paused = true;
    Queue::main().asyncAfter(std::chrono::milliseconds(std::stoll(rest)), [] {
      st.paused = false;
      runScript();
    });
    return false;
  } else if (cmd == "block") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(rest)));
  } else if (cmd == "wait") {
    st.waitFor = std::stoull(rest);
    if (st.received < st.waitFor) {
      st.paused = true;
      return false;
    }
  } else if (cmd == "until") {
    if (::access(rest.c_str(), F_OK) != 0) {
      st.paused = true;
      Queue::main().asyncAfter(std::chrono::milliseconds(20), [line] {
        st.paused = false;
        st.script.push_front(line);
        runScript();
      });
      return false;
    }
  } else if (cmd == "every") {
    std::istringstream r(rest);
    int64_t ms = 0;
    std::string action;
    r >> ms;
    std::getline(r >> std::ws, action);
    if (ms > 0) repeat(ms, action, st.everyGen);
  } else if (cmd == "stop") {
    ++st.everyGen;
  } else if (cmd == "on") {
    std::istringstream r(rest);
    std::string key, action;
    r >> key;
    std::getline(r >> std::ws, action);
    st.rules.emplace(key, action);
  } else if (cmd == "echo") {
    st.echo = true;
  } else if (cmd == "fds") {
    st.channel->send(fdReport());
  } else if (cmd == "shutdown") {
    if (fd >= 0) ::shutdown(fd, SHUT_WR);
  } else if (cmd == "exit") {
    if (st.record) std::fflush(st.record);
    std::_Exit(std::atoi(rest.c_str()));
  } else if (cmd == "signal") {
    if (st.record) std::fflush(st.record);
    ::kill(::getpid(), std::atoi(rest.c_str()));
  } else if (cmd == "ignore") {
    ::signal(std::atoi(rest.c_str()), SIG_IGN);
  } else if (cmd == "say") {
    std::printf("%s\n", rest.c_str());
    std::fflush(stdout);
  } else if (!cmd.empty()) {
    std::fprintf(stderr, "test_child: unknown command: %s\n", line.c_str());
  }
  return true;
}

void runScript() {
  while (!st.paused && !st.script.empty()) {
    std::string line = std::move(st.script.front());
    st.script.pop_front();
    run(line);
  }
}

void onMessage(const JS& obj) {
  if (st.bridge && Channel::nodeCommand(obj)) return;
  if (const JS* c = obj["testChild"]; c && c->string()) {
    st.script.push_front(*c->string());
    if (!st.paused) runScript();
    return;
  }
  ++st.received;
  if (st.record) {
    std::string line = obj.text() + "\n";
    std::fwrite(line.data(), 1, line.size(), st.record);
    std::fflush(st.record);
  }
  if (st.echo) st.channel->send(JS::Object{{"echo", obj}});
  for (const auto& [key, action] : st.rules) {
    const JS* v = obj[key];
    if (!v) continue;
    std::string line = action;
    for (size_t at = line.find("$v"); at != std::string::npos; at = line.find("$v", at)) {
      const std::string text = v->text();
      line.replace(at, 2, text);
      at += text.size();
    }
    run(line);
  }
  if (st.paused && st.waitFor > 0 && st.received >= st.waitFor) {
    st.waitFor = 0;
    st.paused = false;
    runScript();
  }
}

void addLines(std::istream& in) {
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') st.script.push_back(line);
}

}  // namespace

// One line of how we were started: arguments, working folder and the whole environment.
void recordStart(int argc, char** argv) {
  const char* path = std::getenv("TEST_CHILD_START");
  if (!path) return;
  JS::Array args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  JS::Object env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq != std::string_view::npos) env.emplace_back(std::string(kv.substr(0, eq)), JS(kv.substr(eq + 1)));
  }
  char cwd[4096];
  std::string line = JS(JS::Object{{"argv", JS(std::move(args))},
                                   {"cwd", JS(::getcwd(cwd, sizeof cwd) ? cwd : "")},
                                   {"env", JS(std::move(env))}})
                         .text() +
                     "\n";
  if (FILE* f = std::fopen(path, "a")) {
    std::fputs(line.c_str(), f);
    std::fclose(f);
  }
}

int main(int argc, char** argv) {
  recordStart(argc, argv);
  startFds = openFds();
  Channel channel(Channel::envFd());
  st.channel = &channel;
  std::string role = std::getenv("TEST_CHILD_ROLE") ? std::getenv("TEST_CHILD_ROLE") : "";
  st.bridge = role == "bridge";
  if (role == "link")
    st.script.push_back(R"(send {"state":{"devices":[],"addresses":[],"connected":false}})");
  if (const char* path = std::getenv("TEST_CHILD_SCRIPT")) {
    std::ifstream f(path);
    addLines(f);
  }
  if (const char* cmds = std::getenv("TEST_CHILD_COMMANDS")) {
    std::istringstream s(cmds);
    addLines(s);
  }
  if (const char* path = std::getenv("TEST_CHILD_RECORD")) st.record = std::fopen(path, "a");
  channel.onMessage = onMessage;
  channel.onEnd = [] {
    if (st.record) std::fflush(st.record);
    std::_Exit(0);
  };
  // The script's first commands (echo, on ...) are in force before the first line is read.
  Queue::main().async(runScript);
  channel.start();
  Queue::runMain();
}

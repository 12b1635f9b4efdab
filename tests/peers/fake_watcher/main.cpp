// fake_watcher: stands in for MAROVEK Library (the screen watcher) on the watcher channel, for
// end-to-end tests of the core's library navigator. The core runs it with no arguments (through
// MAROVEK_LIBWATCH), so everything comes from the environment, as for test_child:
//
//   FAKE_WATCHER_SCRIPT    a file of script lines, run in order at start.
//   FAKE_WATCHER_COMMANDS  script lines separated by line feeds, run after the file's.
//   FAKE_WATCHER_RECORD    a file to which every datagram received from the core is appended as
//                          one line, flushed at once (the core's commands hold no line feeds).
//
// It binds 127.0.0.1:47405 (the core's commands) and answers and reports from a second socket on
// an ephemeral loopback port, as the real watcher does, to 127.0.0.1:47404. It ends on "quit" and
// after 15 s without a datagram from the core.
//
// Script lines:
//   report <text>          sends the rest of the line, byte for byte, as one report
//   junk <n>               sends n bytes of "x" in one datagram
//   empty                  sends an empty datagram
//   rows <area> <json>     the list answered to "rows <area>" from now on (default [])
//   sleep <ms>             pauses the script; commands are still read and answered meanwhile
//   wait <command>         pauses the script until the core sends that datagram (each wait
//                          takes one more arrival of it)
//   layout <file>          acts on the Serato simulator's window: the file its "layout" word
//                          keeps (the list area in root coordinates, the rows of each list in
//                          the watcher's frame, the cursor bands); "rows" is answered from it
//                          for areas the script gave no rows
//   follow <file> [<ms>]   from now on sends the file's content as one report whenever it
//                          changes (looked at every few ms; a screen kept by the Serato
//                          simulator's "screen" word); with <ms>, each change that long after
//                          it was seen, as a watcher reading the screen late would
//   misread <ms>           from now on a followed report whose "t" has four digits and that
//                          stays <ms> on the screen is sent once more with "t" short of its
//                          first digit: the real watcher's check of a number its digit shapes
//                          read, by a recogniser that dropped a glyph
//
// Core commands answered (the rest are only recorded; any datagram counts against the silence):
//   quit                   ends the program, status 0
//   rows <area>            {"rows": <the scripted list or the layout's>, "area": "<area>"}
//   click <x> <y>          {"clicked":1}
//   scroll|scrollw <a> <n> {"scrolled":1}
//   focus <c|t>            nothing (as the real watcher)
// With a layout, as the real watcher does through XTest: "click" brings the simulator's window
// to the front when it is not, clicks at the frame point (only inside the list area) and puts
// the pointer back; "scroll" sends n wheel lines to the window under the area's middle (left
// 8 % for "c", the middle otherwise) without moving the pointer, "scrollw" moves the pointer
// there and turns the wheel (both answered once the layout has changed, 30…300 ms later);
// "focus" clicks the list's cursor band (y 20 without one), at 7 % of the width for "c" and the
// middle for "t". Both tables below are keyed by verb.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/screen/InputPoster.h"
#include "shared/JS.h"

using namespace marovek;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr uint16_t PORT_IN = 47404;   // the core's reports port
constexpr uint16_t PORT_OUT = 47405;  // ours: the core's commands
constexpr auto SILENCE = std::chrono::seconds(15);

int bindLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

// The words of a line at blanks; `rest` is what follows the first word.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string_view afterVerb(std::string_view line) {
  const size_t sp = line.find(' ');
  return sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
}

struct Watcher {
  int in = -1;   // commands from the core
  int out = -1;  // reports and replies, from an ephemeral port
  std::FILE* record = nullptr;
  std::deque<std::string> script;
  std::map<std::string, std::string> rows;  // area → JSON array text
  std::string layout;                       // the simulator's layout file, when acting
  std::unique_ptr<InputPoster> poster;
  std::map<std::string, int> arrived;       // command → arrivals not yet taken by a wait
  std::string waitingFor;
  std::string followed, followedLast;  // the file followed, and what was last sent of it
  std::string followedSeen;            // what was last read of it
  std::chrono::milliseconds followLag{0};
  std::deque<std::pair<SteadyClock::time_point, std::string>> followDue;  // changes not yet sent
  std::optional<std::chrono::milliseconds> misreadAfter;
  std::optional<SteadyClock::time_point> misreadAt;  // of the screen last seen
  SteadyClock::time_point resumeAt{};
  SteadyClock::time_point heard = SteadyClock::now();
  bool done = false;

  using Handler = std::function<void(const std::vector<std::string>& w, std::string_view line)>;
  std::map<std::string, Handler, std::less<>> commands;  // from the core, by verb
  std::map<std::string, Handler, std::less<>> steps;     // script lines, by verb

  void send(std::string_view bytes) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(PORT_IN);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(out, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

  Watcher() {
    commands["quit"] = [this](const auto& w, std::string_view) { done = w.size() == 1; };
    commands["rows"] = [this](const auto& w, std::string_view) {
      if (w.size() != 2) return;
      auto it = rows.find(w[1]);
      std::optional<JS> list;
      if (it != rows.end()) {
        list = JS::parse(it->second);
      } else if (auto l = readLayout()) {
        if (const JS* r = (*l)["rows"]; r && (*r)[w[1]]) list = *(*r)[w[1]];
      }
      send(JS(JS::Object{{"rows", list ? *list : JS(JS::Array{})}, {"area", w[1]}}).text());
    };
    commands["click"] = [this](const auto& w, std::string_view) {
      if (w.size() != 3) return;
      char* end = nullptr;
      const double x = std::strtod(w[1].c_str(), &end), y = std::strtod(w[2].c_str(), &end);
      clickAt(x, y);
      send(R"({"clicked":1})");
    };
    commands["scroll"] = [this](const auto& w, std::string_view) {
      if (w.size() != 3) return;
      const long n = std::clamp(std::strtol(w[2].c_str(), nullptr, 10), -10000L, 10000L);
      const std::string was = layoutText();
      auto l = readLayout();
      if (auto f = frameOf(l); f && act()) {
        const InputPoster::Point p{f->x + static_cast<int>(f->w * (w[1] == "c" ? 0.08 : 0.5)), f->y + f->h / 2};
        const bool warp = w[0] == "scrollw";
        const auto back = poster->pointer();
        for (long left = n; left != 0;) {
          const int step = static_cast<int>(std::clamp(left, -10L, 10L));
          if (warp) poster->wheel(p, step);
          else poster->sendWheel(p, step);
          left -= step;
        }
        if (warp && back) poster->warp(*back);
        // As the real watcher: the answer a moment after the lines. A loaded machine may hold
        // the simulator back longer; its list is given up to 300 ms to show them, so the
        // navigator's next look sees the scroll Serato would have shown by then.
        const auto until = SteadyClock::now() + std::chrono::milliseconds(300);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        while (layoutText() == was && SteadyClock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      send(R"({"scrolled":1})");
    };
    commands["scrollw"] = commands["scroll"];
    commands["focus"] = [this](const auto& w, std::string_view) {
      if (w.size() != 2 || (w[1] != "c" && w[1] != "t")) return;
      auto l = readLayout();
      auto f = frameOf(l);
      if (!f) return;
      const JS* band = (*l)["band"];
      const auto y = band && (*band)[w[1]] ? (*band)[w[1]]->number() : std::nullopt;
      clickAt(f->w * (w[1] == "c" ? 0.07 : 0.5), y.value_or(20));
    };

    steps["report"] = [this](const auto&, std::string_view line) { send(afterVerb(line)); };
    steps["junk"] = [this](const auto& w, std::string_view) {
      if (w.size() == 2) send(std::string(std::strtoul(w[1].c_str(), nullptr, 10), 'x'));
    };
    steps["empty"] = [this](const auto&, std::string_view) { send(""); };
    steps["rows"] = [this](const auto& w, std::string_view line) {
      if (w.size() < 3) return;
      std::string_view rest = afterVerb(afterVerb(line));
      rows[w[1]] = std::string(rest);
    };
    steps["sleep"] = [this](const auto& w, std::string_view) {
      if (w.size() == 2)
        resumeAt = SteadyClock::now() + std::chrono::milliseconds(std::atol(w[1].c_str()));
    };
    steps["wait"] = [this](const auto&, std::string_view line) { waitingFor = afterVerb(line); };
    steps["layout"] = [this](const auto&, std::string_view line) { layout = afterVerb(line); };
    steps["misread"] = [this](const auto& w, std::string_view) {
      if (w.size() == 2)
        misreadAfter = std::chrono::milliseconds(std::clamp(std::atol(w[1].c_str()), 0L, 60000L));
    };
    steps["follow"] = [this](const auto& w, std::string_view) {
      if (w.size() < 2) return;
      followed = w[1];
      followLag = std::chrono::milliseconds(
          w.size() > 2 ? std::clamp(std::atol(w[2].c_str()), 0L, 60000L) : 0);
      followedLast.clear();
      followedSeen.clear();
      followDue.clear();
    };
  }

  struct Frame {
    int x = 0, y = 0, w = 0, h = 0;
  };
  std::string layoutText() const {
    if (layout.empty()) return "";
    std::ifstream f(layout, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::optional<JS> readLayout() const {
    if (layout.empty()) return std::nullopt;
    auto v = JS::parse(layoutText());
    if (!v || !v->object()) return std::nullopt;
    return v;
  }
  static std::optional<Frame> frameOf(const std::optional<JS>& l) {
    const JS* f = l ? (*l)["frame"] : nullptr;
    if (!f) return std::nullopt;
    auto num = [f](const char* k) { return static_cast<int>(jsNumOpt((*f)[k]).value_or(0)); };
    Frame r{num("x"), num("y"), num("w"), num("h")};
    if (r.w <= 0 || r.h <= 0) return std::nullopt;
    return r;
  }
  // The XTest poster, opened on first use; false without a display.
  bool act() {
    if (!poster) poster = InputPoster::open();
    return poster != nullptr;
  }
  // A left click at a frame point, inside the list area only, as the real watcher posts it.
  void clickAt(double x, double y) {
    auto f = frameOf(readLayout());
    if (!f || !std::isfinite(x) || !std::isfinite(y) || x < 0 || x >= f->w || y < 0 || y >= f->h || !act())
      return;
    const uint64_t win = poster->findClass("Serato DJ Pro");
    if (!win) return;
    if (!poster->isActive(win)) {
      poster->activate(win);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto back = poster->pointer();
    poster->click({f->x + static_cast<int>(std::lround(x)), f->y + static_cast<int>(std::lround(y))}, 1);
    if (back) poster->warp(*back);
  }

  void loadScript() {
    auto add = [this](std::istream& s) {
      for (std::string l; std::getline(s, l);)
        if (!l.empty()) script.push_back(l);
    };
    if (const char* f = std::getenv("FAKE_WATCHER_SCRIPT")) {
      std::ifstream s(f);
      add(s);
    }
    if (const char* c = std::getenv("FAKE_WATCHER_COMMANDS")) {
      std::istringstream s(c);
      add(s);
    }
    if (const char* r = std::getenv("FAKE_WATCHER_RECORD")) record = std::fopen(r, "a");
  }

  bool paused() {
    if (SteadyClock::now() < resumeAt) return true;
    if (waitingFor.empty()) return false;
    auto it = arrived.find(waitingFor);
    if (it == arrived.end() || it->second == 0) return true;
    --it->second;
    waitingFor.clear();
    return false;
  }

  void runScript() {
    while (!done && !script.empty() && !paused()) {
      const std::string line = script.front();
      script.pop_front();
      const auto w = words(line);
      if (w.empty()) continue;
      if (auto it = steps.find(w[0]); it != steps.end()) it->second(w, line);
    }
  }

  void command(std::string_view d) {
    heard = SteadyClock::now();
    if (record) {
      std::fwrite(d.data(), 1, d.size(), record);
      std::fputc('\n', record);
      std::fflush(record);
    }
    ++arrived[std::string(d)];
    const auto w = words(d);
    if (w.empty()) return;
    if (auto it = commands.find(w[0]); it != commands.end()) it->second(w, d);
  }

  void follow() {
    if (followed.empty()) return;
    std::ifstream f(followed, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    std::string now = s.str();
    const auto t = SteadyClock::now();
    if (!now.empty() && now != followedSeen) {
      followDue.emplace_back(t + followLag, now);
      followedSeen = std::move(now);
      misreadAt.reset();
      if (misreadAfter) misreadAt = t + *misreadAfter;
    }
    if (misreadAt && *misreadAt <= t) {
      misreadAt.reset();
      auto v = JS::parse(followedSeen);
      const JS* n = v ? (*v)["t"] : nullptr;
      if (n && n->string() && n->string()->size() == 4) {
        JS::Object o;
        for (const auto& [k, x] : *v->object())
          o.emplace_back(k, k == "t" ? JS(n->string()->substr(1)) : x);
        followDue.emplace_back(t + followLag, JS(std::move(o)).text());
      }
    }
    while (!followDue.empty() && followDue.front().first <= t) {
      if (followDue.front().second != followedLast) {
        send(followDue.front().second);
        followedLast = followDue.front().second;
      }
      followDue.pop_front();
    }
  }

  int run() {
    in = bindLoopback(PORT_OUT);
    out = bindLoopback(0);
    if (in < 0 || out < 0) {
      std::perror("fake_watcher: bind");
      return 1;
    }
    loadScript();
    std::vector<char> buf(65536);
    while (!done) {
      runScript();
      if (done) break;
      follow();
      auto now = SteadyClock::now();
      if (now - heard >= SILENCE) break;
      auto until = heard + SILENCE;
      if (resumeAt > now && resumeAt < until) until = resumeAt;
      if (!followed.empty()) until = std::min(until, now + std::chrono::milliseconds(3));
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
      pollfd p{in, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, ms))) > 0) {
        ssize_t n = ::recv(in, buf.data(), buf.size(), 0);
        if (n >= 0) command(std::string_view(buf.data(), static_cast<size_t>(n)));
      }
    }
    if (record) std::fclose(record);
    return 0;
  }
};

}  // namespace

int main() {
  Watcher w;
  return w.run();
}

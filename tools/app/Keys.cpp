/*
 * Receives key commands as loopback datagrams and posts the matching key events into one program's
 * window, through the Desk interface. The main queue reads the channel, finds the window and waits
 * for it to come forward; the serial posting queue then sends the events, so the pauses between
 * keys do not hold up the main queue. While one command waits for the window, later ones line up
 * in queued_, which keeps their order. Delayed work holds a weak reference to alive_ and does
 * nothing once the object has gone. Notes about failures and state go to the helper log.
 */
#include "tools/app/Keys.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/Clock.h"
#include "platform/FdSource.h"
#include "platform/PrivateFolder.h"
#include "platform/Queue.h"
#include "platform/Socket.h"
#include "platform/Spawn.h"
#include "platform/Text.h"
#include "platform/UdpPorts.h"
#include "platform/screen/InputPoster.h"
#include "tools/app/Host.h"

namespace marovek::app {

namespace {

// X keysyms of the keys the commands press.
constexpr uint32_t K_UP = 0xff52, K_DOWN = 0xff54, K_LEFT = 0xff51, K_RIGHT = 0xff53,
                   K_TAB = 0xff09, K_ESCAPE = 0xff1b, K_COMMAND = 0xffe3 /* Control_L */, K_F = 'f',
                   K_A = 'a';

// The keysym that types one character: Latin-1 directly, the rest as Unicode keysyms.
uint32_t keysymOf(char32_t c) {
  // Tab and line ends are control codes, and the keys for them have keysyms of their own.
  if (c == '\t') return K_TAB;
  if (c == '\n' || c == '\r') return 0xff0d;
  // For printable Latin-1 the keysym equals the code point: U+00E9 is 0xe9.
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  // Other characters use X's Unicode range: U+0436 becomes 0x01000436.
  return 0x01000000 + c;
}

class XDesk : public Keys::Desk {
 public:
  explicit XDesk(std::unique_ptr<InputPoster> in) : in_(std::move(in)) {}
  uint64_t serato() override { return in_->findClass(Keys::SERATO_CLASS); }
  bool isActive(uint64_t w) override { return in_->isActive(w); }
  void activate(uint64_t w) override { in_->activate(w); }
  void nudge(uint64_t w) override { in_->raiseAndFocus(w); }
  std::string frontName() override { return in_->activeName(); }
  bool secureInput() override { return in_->keyboardGrabbed(); }
  bool press(uint32_t ks, bool down) override { return in_->press(ks, down); }
  bool type(uint32_t ks) override { return in_->type(ks); }
  void prepare(const std::vector<uint32_t>& keysyms) override { in_->bind(keysyms); }
  void restoreKeys() override { in_->restoreKeys(); }

 private:
  std::unique_ptr<InputPoster> in_;
};

std::string clockTime() {
  auto t = static_cast<time_t>(nowMs() / 1000);
  struct tm tm {};
  localtime_r(&t, &tm);
  char out[32];
  // Hours 0 and 12 both show as 12, so five past midnight reads "12:05:00 AM" and 13:05 reads
  // "1:05:00 PM".
  int h = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  std::snprintf(out, sizeof out, "%d:%02d:%02d %s", h, tm.tm_min, tm.tm_sec,
                tm.tm_hour < 12 ? "AM" : "PM");
  return out;
}

std::chrono::milliseconds ms(int n) { return std::chrono::milliseconds(n); }

}  // namespace

Keys::Keys(Config config) : config_(std::move(config)), posting_(Queue::serial("keys")) {
  // Hooks left empty in the Config get their real implementations here, so the rest of the class
  // calls them without checking.
  if (!config_.openDesk)
    config_.openDesk = []() -> std::unique_ptr<Desk> {
      auto in = InputPoster::open();
      if (!in) return nullptr;
      return std::make_unique<XDesk>(std::move(in));
    };
  if (!config_.keysOff) config_.keysOff = [] { return std::getenv("MAROVEK_KEYS_OFF") != nullptr; };
  if (!config_.pause) config_.pause = [](int n) { std::this_thread::sleep_for(ms(n)); };
}

Keys::~Keys() {
  *alive_ = false;
  // Listening ends before the posting queue is drained, so no new datagram can add work behind the
  // wait.
  stopListening();
  // Posting work refers to this object: let it finish first.
  posting_->sync([] {});
}

Keys& Keys::shared() {
  // The object is never deleted, so its destructor does not run while the process exits and other
  // work may still use it.
  static Keys* keys = new Keys(Config{
      Host::logPath(Host::defaultHome()), Host::bundlePath() + "/resources", 47402, {}, {}, {}});
  return *keys;
}

// Once opened, the desk is kept as long as the service lives, so the pointer stays good for later
// use on the posting queue.
Keys::Desk* Keys::desk() {
  // Tried again on each use while there is none: the display may come later.
  if (!desk_) desk_ = config_.openDesk();
  return desk_.get();
}

// Here the accessibility trust is the display with XTest: without it no key reaches Serato.
bool Keys::trusted() { return desk() != nullptr; }

void Keys::stopListening() {
  // The cancel handler closes the socket, so the descriptor is only forgotten here. The -1 also
  // stops a read loop in onReadable() that is still running.
  if (source_) source_->cancel();
  source_.reset();
  fd_ = -1;
}

void Keys::start() {
  const std::string port = std::to_string(config_.port);
  // The probe tells two failures apart: when no UDP socket can be made at all, one note is written
  // and nothing is tried again, while a failed bind below is retried.
  int probe = Socket::udp(AF_INET);
  if (probe < 0) {
    note("клавиши: не открыл порт " + port);
    return;
  }
  ::close(probe);
  Socket::Listen options;
  options.host = "127.0.0.1";
  options.port = config_.port;
  int fd = Socket::bindUdp(options);
  if (fd < 0) {
    // errno is saved first, because the calls that build the note may overwrite it.
    const int err = errno;
    note("клавиши: порт " + port + " не открылся (" + std::strerror(err) +
         ") — держит: " + portHolder(config_.port));
    stopListening();
    std::weak_ptr<bool> alive = alive_;
    // Each retry goes through start() again, so the log gains a line every 2 seconds until the
    // port is free.
    Queue::main().asyncAfter(ms(RETRY_MS), [this, alive] {
      if (alive.lock()) start();
    });
    return;
  }
  stopListening();
  fd_ = fd;
  source_ = FdSource::read(fd, Queue::main(), [this] { onReadable(); });
  source_->setCancelHandler([fd] { ::close(fd); });
  source_->resume();
  std::string ready = "клавиши: готов (127.0.0.1:" + port + ")";
  // The channel opens even without a display: the note only warns, and desk() tries again when a
  // command needs it.
  if (!trusted()) ready += " — НЕТ «Универсального доступа»: нажатия в Serato не дойдут";
  note(ready);
}

void Keys::onReadable() {
  // No UDP datagram over IPv4 is larger than this buffer, so none is cut short.
  char buffer[65536];
  // At most 64 datagrams are taken per wake, so a flood cannot hold the main queue for good.
  for (int i = 0; i < 64 && fd_ >= 0; ++i) {
    ssize_t n = Socket::recvFrom(fd_, buffer, sizeof buffer, nullptr);
    if (n < 0) return;  // drained, or an error of one sender: the others still come
    handle(std::string_view(buffer, static_cast<size_t>(n)));
  }
}

void Keys::handle(std::string_view datagram) {
  // Text that is no command is dropped without a note, so stray datagrams cannot fill the log.
  if (auto c = KeyCommand::parse(datagram)) run(*c);
}

void Keys::run(const KeyCommand& c) {
  using K = KeyCommand::Kind;
  switch (c.kind) {
    case K::Up:
      return pressInSerato(K_UP, c.times);
    case K::Down:
      return pressInSerato(K_DOWN, c.times);
    case K::Tab:
      return pressInSerato(K_TAB);
    case K::Right:
      return pressInSerato(K_RIGHT);
    case K::Left:
      return pressInSerato(K_LEFT);
    case K::Find:
      return findInSerato(c.text);
    case K::EndFind:
      return endFindInSerato();
    case K::Idam:
      return enableIPhoneMIDI();
    case K::Diag:
      return diagnose();
  }
}

void Keys::pressInSerato(uint32_t keysym, int times) {
  if (config_.keysOff()) return;
  std::vector<Event> events;
  for (int i = 0; i < times; ++i) {
    // The pause goes on the release before each further press, so none trails the last: 3 presses
    // make 6 events with 2 pauses, 16 ms together.
    if (i > 0) events.back().waitMs = 8;
    events.push_back({keysym, Event::Down, 0});
    events.push_back({keysym, Event::Up, 0});
  }
  inSerato(std::move(events));
}

// Command+key (Control here), then a wait.
void Keys::shortcut(std::vector<Event>& events, uint32_t key, int waitMs) {
  // The key goes down and up while Control is held, and the wait sits on the last release, giving
  // the window time to react before whatever follows.
  events.push_back({K_COMMAND, Event::Down, 0});
  events.push_back({key, Event::Down, 0});
  events.push_back({key, Event::Up, 0});
  events.push_back({K_COMMAND, Event::Up, waitMs});
}

void Keys::findInSerato(const std::string& text) {
  std::vector<Event> events;
  shortcut(events, K_F, 15 + 60);
  // Control+A selects what the field already holds, so the typed text replaces it instead of being
  // added.
  shortcut(events, K_A, 15);
  // Each character is one Type event with 8 ms after it. For "abc" the command has 12 events, and
  // its waits add up to 75 + 15 + 24 = 114 ms.
  for (char32_t c : KeyCommand::codePoints(text)) events.push_back({keysymOf(c), Event::Type, 8});
  events.push_back({K_COMMAND, Event::Up, 0});
  inSerato(std::move(events));
}

void Keys::endFindInSerato() {
  std::vector<Event> events;
  // Escape follows 95 ms after Control+F, so the window can handle the shortcut first.
  shortcut(events, K_F, 15 + 80);
  events.push_back({K_ESCAPE, Event::Down, 0});
  events.push_back({K_ESCAPE, Event::Up, 15});
  events.push_back({K_COMMAND, Event::Up, 0});
  inSerato(std::move(events));
}

void Keys::inSerato(std::vector<Event> events) {
  Desk* d = desk();
  // Without a display or a window the command is dropped at once rather than kept for later.
  uint64_t w = d ? d->serato() : 0;
  if (!w) return;
  front(w, [this, w, events = std::move(events)] { post(w, events); });
}

void Keys::post(uint64_t window, const std::vector<Event>& events) {
  // Runs on the posting queue and so reads desk_ directly: desk() could open the display from
  // here, while the main queue uses the same pointer.
  Desk* d = desk_.get();
  if (!d) return;
  bool commandDown = false, typed = false;
  // Keys the keyboard lacks get theirs before the first press, not between presses.
  std::vector<uint32_t> characters;
  for (const Event& e : events)
    if (e.what == Event::Type) characters.push_back(e.keysym);
  if (!characters.empty()) d->prepare(characters);
  for (const Event& e : events) {
    // Keys go only where Serato has the focus: once it has lost it, the rest is dropped
    // rather than typed into whatever took it.
    if (e.what != Event::Up && !d->isActive(window)) break;
    // The focus check above lets releases through, so a key that went down just before the focus
    // was lost still comes up.
    switch (e.what) {
      case Event::Down:
        d->press(e.keysym, true);
        if (e.keysym == K_COMMAND) commandDown = true;
        break;
      case Event::Up:
        d->press(e.keysym, false);
        if (e.keysym == K_COMMAND) commandDown = false;
        break;
      case Event::Type:
        typed = true;
        // One more try follows after the map is handed back; if that fails too, the character is
        // left out and the rest goes on.
        if (!d->type(e.keysym)) {
          // Every spare keycode is bound: hand them back and bind afresh.
          config_.pause(50);
          d->restoreKeys();
          d->type(e.keysym);
        }
        break;
    }
    if (e.waitMs) config_.pause(e.waitMs);
  }
  // The loop can stop between Control going down and the key it belongs to. Without this release
  // Control would stay held, and whatever the user types next would act as shortcuts.
  if (commandDown) d->press(K_COMMAND, false);
  if (typed) {
    // The window reads the map when it takes the keys: give it time before the map changes.
    config_.pause(100);
    d->restoreKeys();
  }
}

void Keys::go(std::function<void()> action) {
  // Counted before the work is queued, so pending() cannot read 0 while an action still waits. The
  // main queue adds and the posting queue subtracts, hence the atomic.
  ++pending_;
  posting_->async([this, action = std::move(action)] {
    action();
    --pending_;
  });
}

void Keys::front(uint64_t window, std::function<void()> action) {
  Desk* d = desk();
  if (!d) return;
  // Commands keep their order: one that comes while another waits for Serato waits behind it.
  if (fronting_) {
    queued_.emplace_back(window, std::move(action));
    return;
  }
  // A window already in front needs neither the request nor the settling wait.
  if (d->isActive(window)) return go(std::move(action));
  // Set before the wait begins, so every command that arrives from now on joins queued_ until
  // nextFront() clears it.
  fronting_ = true;
  d->activate(window);
  waitFront(window, 0, std::move(action));
}

void Keys::nextFront() {
  fronting_ = false;
  // front() sets fronting_ again when the window is not in front, which ends the loop with the
  // rest still queued. While the window is in front, all waiting commands are handed over in this
  // one pass.
  while (!fronting_ && !queued_.empty()) {
    auto [window, action] = std::move(queued_.front());
    queued_.pop_front();
    front(window, std::move(action));
  }
}

void Keys::waitFront(uint64_t window, int tries, std::function<void()> action) {
  Desk* d = desk();
  std::weak_ptr<bool> alive = alive_;
  if (d->isActive(window)) {
    // A window that has just become active gets 30 ms to settle before keys are sent. `tries` is
    // passed on unchanged, so a window that keeps losing the focus does not start its count
    // afresh.
    Queue::main().asyncAfter(ms(SETTLE_MS),
                             [this, alive, window, tries, action = std::move(action)] {
                               if (!alive.lock()) return;
                               // Still in front once settled: the keys go. Taken away meanwhile:
                               // the checks go on.
                               if (!desk()->isActive(window))
                                 return waitFront(window, tries, action);
                               // The action is queued before nextFront() releases the others,
                               // which keeps the commands in order.
                               go(action);
                               nextFront();
                             });
    return;
  }
  // The checks are 20 ms apart and the first is immediate, so the 30th failure comes about 580 ms
  // after the request, and the 50th, which gives up, after about 980 ms, not counting settling
  // waits.
  if (++tries == NUDGE_AT) d->nudge(window);
  if (tries < FRONT_CHECKS) {
    Queue::main().asyncAfter(ms(CHECK_MS),
                             [this, alive, window, tries, action = std::move(action)] {
                               if (alive.lock()) waitFront(window, tries, action);
                             });
    return;
  }
  // Serato stays behind: the keys are dropped, never typed into the program in front.
  if (!warned_) {
    // The flag is never cleared, so this note is written once however many commands fail.
    warned_ = true;
    std::string name = d->frontName();
    std::string text =
        "клавиши: Serato не выходит вперёд (впереди «" + (name.empty() ? "?" : name) + "»)";
    if (!trusted()) text += ", нет «Универсального доступа»";
    note(text);
  }
  // The commands behind are not dropped with this one: each makes its own full attempt.
  nextFront();
}

void Keys::enableIPhoneMIDI() {
  // One run at a time: any local sender may ask, and the script takes a while.
  if (scriptRunning_) return;
  const std::string script = config_.resources + "/" + SCRIPT;
  if (::access(script.c_str(), R_OK) != 0) return;
  int p[2];
  // Close-on-exec keeps both pipe ends out of the script; only the copies placed on its
  // descriptors 1 and 2 stay open there. The parent must close its own write end too, or the read
  // loop would never see the end of the output.
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  Spawn::Options o;
  o.open(0, "/dev/null", O_RDONLY).dup(p[1], 1).dup(p[1], 2);
  pid_t pid = Spawn::start("/bin/sh", {script}, o);
  ::close(p[1]);
  if (pid < 0) {
    ::close(p[0]);
    return;
  }
  scriptRunning_ = true;
  std::weak_ptr<bool> alive = alive_;
  // Reading and waiting block, so they run off the main queue. The task works on copies of the
  // descriptor, the pid and the log path, and so does not need the object to be alive.
  Queue::global().async([this, alive, fd = p[0], pid, log = config_.logFile] {
    std::string out;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Reading goes on past the kept limit, because a script facing a full pipe would block and
      // never end.
      if (n <= 0) break;
      // A talkative script cannot fill the memory or the log: the first 64 KiB are kept.
      if (out.size() < 65536) out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    int status = 0;
    // The child is collected so that it does not stay behind as a zombie; its exit status is not
    // used.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The last piece may overshoot the limit by up to 4095 bytes, so the text is cut again. That
    // cut can split a character, which sanitizeUtf8 has to deal with before the trim.
    std::string said(KeyCommand::trim(sanitizeUtf8(out.substr(0, 65536))));
    note(log, "iPhone как MIDI: " + (said.empty() ? std::string("без ответа") : said));
    // The flag is cleared on the main queue, where commands from the channel read it, so it needs
    // no lock.
    Queue::main().async([this, alive] {
      if (alive.lock()) scriptRunning_ = false;
    });
  });
}

void Keys::diagnose() {
  Desk* d = desk();
  // One answer serves two fields of the line: having a display means both access and the ability
  // to send keys.
  const bool ok = d != nullptr;
  std::string text = "клавиши: проверка — Универсальный доступ ";
  text += ok ? "да" : "НЕТ";
  text += ", отправка нажатий ";
  text += ok ? "да" : "НЕТ";
  text += ", защищённый ввод ";
  text += ok && d->secureInput() ? "да" : "нет";
  std::string name = ok ? d->frontName() : "";
  text += ", впереди «" + (name.empty() ? std::string("?") : name) + "»";
  note(text);
}

void Keys::note(std::string_view text) const { note(config_.logFile, text); }

void Keys::note(const std::string& logFile, std::string_view text) {
  std::string line = clockTime() + " " + std::string(text) + "\n";
  // On a fresh home the first notes come before anything else made the log's folder.
  PrivateFolder::make(std::filesystem::path(logFile).parent_path().string());
  // With O_APPEND and a single write, whole lines from different threads or processes land one
  // after another at the end of the file. A log that cannot be opened loses the note silently.
  int fd = ::open(logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

std::string Keys::portHolder(uint16_t port, const std::string& proc) {
  std::string out;
  // The socket table gives the inode of the bound socket, and holders() finds the processes that
  // have it open; several can share one socket.
  if (auto s = UdpPorts::bound(port, UdpPorts::loopback4(), proc))
    for (pid_t pid : UdpPorts::holders(s->inode, proc)) {
      std::ifstream in(proc + "/" + std::to_string(pid) + "/comm");
      std::string comm;
      // A process that has ended meanwhile gives an empty name and is listed by pid alone, as in
      // "812 foo 901".
      std::getline(in, comm);
      if (!out.empty()) out += ' ';
      out += std::to_string(pid);
      if (!comm.empty()) out += " " + comm;
    }
  return out.empty() ? "?" : out;
}

}  // namespace marovek::app

/*
 * Checks the service that turns short text commands into key presses in Serato, from the parsing
 * of a command to the posted keys and the log notes. The fixture builds the service on a fake
 * desk, which records key downs in a state object shared with the test; a test sets the focus
 * through that object and reads the keys back from it. Where a virtual clock is installed, time
 * moves only when the test advances it, and the main queue must then run before the effect shows.
 * Notes are read back from a log in a temporary folder made afresh for each test.
 */
#include "tools/app/Keys.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/NetAddress.h"
#include "platform/Queue.h"
#include "platform/Socket.h"
#include "platform/VirtualClock.h"
#include "shared/JSDetail.h"

namespace marovek::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Pins the grammar of a command: words are matched in lower case, white space around the whole
// text is trimmed (Unicode spaces too), and text that is not valid UTF-8 or carries a NUL is
// refused rather than repaired.
TEST(KeyCommand, Forms) {
  using K = KeyCommand::Kind;
  struct Case {
    std::string text;
    std::optional<KeyCommand> want;
  };
  // Counts are clamped to 1..300, so 0 and -4 give 1 and 500 gives 300. The number must still fit
  // a signed 64-bit integer: 9223372036854775807 clamps to 300, while one more is refused. For a
  // search one space ends the word and the rest is text, so "find  abc" looks for " abc"; trimming
  // comes first, so a search of blanks alone is refused.
  const Case cases[] = {
      {"down 0", KeyCommand{K::Down, 1, {}}},
      {"down -4", KeyCommand{K::Down, 1, {}}},
      {"down 500", KeyCommand{K::Down, 300, {}}},
      {"up 300", KeyCommand{K::Up, 300, {}}},
      {"up 7", KeyCommand{K::Up, 7, {}}},
      {"down   3", KeyCommand{K::Down, 3, {}}},
      {"down +2", KeyCommand{K::Down, 2, {}}},
      {"down 9223372036854775807", KeyCommand{K::Down, 300, {}}},
      {"down -9223372036854775808", KeyCommand{K::Down, 1, {}}},
      {"down 9223372036854775808", std::nullopt},
      {"down", std::nullopt},
      {"down 1.5", std::nullopt},
      {"down 3 x", std::nullopt},
      {"Down 3", std::nullopt},
      {"down +-3", std::nullopt},
      {"down 0x10", std::nullopt},
      {"down\t3", std::nullopt},
      {" tab\n", KeyCommand{K::Tab, 1, {}}},
      {"\u00a0tab\u3000", KeyCommand{K::Tab, 1, {}}},
      {"tab x", std::nullopt},
      {"TAB", std::nullopt},
      {"right", KeyCommand{K::Right, 1, {}}},
      {"left", KeyCommand{K::Left, 1, {}}},
      {"find  abc", KeyCommand{K::Find, 1, " abc"}},
      {"find Страна 🎧 ", KeyCommand{K::Find, 1, "Страна 🎧"}},
      {"find", std::nullopt},
      {"find   \n", std::nullopt},
      {"findabc", std::nullopt},
      {"endfind", KeyCommand{K::EndFind, 1, {}}},
      {"idam", KeyCommand{K::Idam, 1, {}}},
      {"diag\r\n", KeyCommand{K::Diag, 1, {}}},
      {"", std::nullopt},
      {" \n ", std::nullopt},
      {"tab\xff", std::nullopt},
      {"find \xc3", std::nullopt},
      {std::string("tab\0", 4), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(KeyCommand::parse(c.text), c.want) << c.text;
}

// The display as the service sees it: Serato's window, who is in front, every key posted.
struct Screen {
  // Held by the fake desk in each call that touches this state. The tests read and write the
  // fields without it, mostly once drain() has seen the posting finish.
  std::mutex mu;
  uint64_t serato = 7;
  uint64_t active = 7;
  bool comesForward = true;     // an activation request brings Serato forward
  // Counted down by focus checks made after an activation request: 0 lets the first such check
  // find Serato in front, 2 the third. It passes zero only once, so focus lost later is not given
  // back.
  int forwardAfter = 0;         // ... only after this many further focus checks
  // Compared for equality with downs, which starts from 1 at the first key, so -1 never matches
  // and the focus stays. The key that reaches the number is still recorded.
  int pressesBeforeSteal = -1;  // the focus moves away after this many key downs
  int activations = 0, nudges = 0, checks = 0, downs = 0;
  bool control = false;
  std::vector<std::string> keys;  // "^f", "Tab", ...
  std::string typed;
  std::vector<uint32_t> prepared;  // keysyms made ready before a command's first press
};

// Stands in for the real display. It holds the Screen through a shared pointer, so the state
// outlives the service and can be read or reused after the service is gone.
class FakeDesk : public Keys::Desk {
 public:
  explicit FakeDesk(std::shared_ptr<Screen> s) : s_(std::move(s)) {}
  uint64_t serato() override {
    std::lock_guard l(s_->mu);
    return s_->serato;
  }
  bool isActive(uint64_t w) override {
    std::lock_guard l(s_->mu);
    ++s_->checks;
    // The order of the tests matters: forwardAfter is decremented only once an activation was
    // asked for and Serato is willing to come, so checks made before the request do not use it up.
    if (s_->activations && s_->comesForward && s_->forwardAfter-- == 0) s_->active = s_->serato;
    return s_->active == w;
  }
  // Only counts the request. The focus itself moves in a later isActive() call, so the service has
  // to keep checking rather than assume that asking was enough.
  void activate(uint64_t) override {
    std::lock_guard l(s_->mu);
    ++s_->activations;
  }
  void nudge(uint64_t) override {
    std::lock_guard l(s_->mu);
    ++s_->nudges;
  }
  std::string frontName() override { return "Thief"; }
  bool secureInput() override { return true; }
  bool press(uint32_t ks, bool down) override {
    std::lock_guard l(s_->mu);
    // Control is kept as a state and not counted in downs, so a steal after 4 presses means four
    // real keys. Its release has to be seen too, or the following keys would be named with "^".
    if (ks == 0xffe3) {
      s_->control = down;
      return true;
    }
    if (!down) return true;
    if (++s_->downs == s_->pressesBeforeSteal) s_->active = 99;
    // A keysym without a name here is taken as its own character, so f with control held is
    // recorded as "^f".
    std::string name = ks == 0xff52   ? "Up"
                       : ks == 0xff54 ? "Down"
                       : ks == 0xff09 ? "Tab"
                       : ks == 0xff51 ? "Left"
                       : ks == 0xff53 ? "Right"
                       : ks == 0xff1b ? "Escape"
                                      : std::string(1, static_cast<char>(ks));
    s_->keys.push_back((s_->control ? "^" : "") + name);
    return true;
  }
  bool type(uint32_t ks) override {
    std::lock_guard l(s_->mu);
    if (++s_->downs == s_->pressesBeforeSteal) s_->active = 99;
    // Keysyms from 0x01000000 up carry a Unicode code point above that base: 0x1000411 gives
    // U+0411, "Б". Smaller ones are the code point itself, such as 'a'.
    jsdetail::appendUtf8(ks >= 0x01000000 ? ks - 0x01000000 : ks, s_->typed);
    return true;
  }
  void prepare(const std::vector<uint32_t>& keysyms) override {
    std::lock_guard l(s_->mu);
    s_->prepared.insert(s_->prepared.end(), keysyms.begin(), keysyms.end());
  }
  void restoreKeys() override {}

 private:
  std::shared_ptr<Screen> s_;
};

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place and returns the same pointer.
    char tmpl[] = "/tmp/keys_test_XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::create_directories(root + "/resources");
    ::unsetenv("MAROVEK_KEYS_OFF");
  }
  void TearDown() override {
    keys.reset();
    Clock::install(nullptr);
    ::unsetenv("MAROVEK_KEYS_OFF");
    fs::remove_all(root);
  }

  // Builds the service under test on the shared Screen. With display false the desk factory
  // returns null, which is how the service meets a machine where it cannot press keys.
  Keys& make(uint16_t port = 0, bool display = true) {
    Keys::Config c;
    c.logFile = root + "/helper.log";
    c.resources = root + "/resources";
    c.port = port;
    auto s = screen;
    c.openDesk = [s, display]() -> std::unique_ptr<Keys::Desk> {
      if (!display) return nullptr;
      return std::make_unique<FakeDesk>(s);
    };
    // Pauses between presses cost nothing here, so 300 presses finish at once.
    c.pause = [](int) {};
    // The new service is built before the old one is destroyed, so a test that wants a second one
    // calls keys.reset() first.
    keys = std::make_unique<Keys>(c);
    return *keys;
  }

  // Lets the posting finish; the main queue is served meanwhile.
  void drain() {
    ASSERT_TRUE(Queue::runMainUntil([&] { return keys->pending() == 0; }, 10s));
  }

  // Returns the log's lines without their 12-hour time stamp: "1:05:09 PM text" becomes "text". A
  // line with no stamp fails the test and is returned whole; a log that does not exist gives an
  // empty list.
  std::vector<std::string> notes() {
    std::vector<std::string> out;
    std::ifstream f(root + "/helper.log");
    static const std::regex stamp("^(1[0-2]|[1-9]):[0-5][0-9]:[0-5][0-9] (AM|PM) ");
    for (std::string line; std::getline(f, line);) {
      std::smatch m;
      EXPECT_TRUE(std::regex_search(line, m, stamp)) << line;
      out.push_back(m.ready() && !m.empty() ? m.suffix().str() : line);
    }
    return out;
  }

  bool waitNotes(size_t n) {
    return Queue::runMainUntil([&] { return notes().size() >= n; }, 10s);
  }

  std::string root;
  std::shared_ptr<Screen> screen = std::make_shared<Screen>();
  std::unique_ptr<Keys> keys;
};

TEST_F(KeysTest, CommandsPressTheirKeysInSerato) {
  struct Case {
    std::string datagram;
    std::vector<std::string> keys;
    std::string typed;
  };
  const std::vector<std::string> f = {"^f", "^a"};
  const Case cases[] = {
      {"down 0", {"Down"}, ""},
      {"down -4", {"Down"}, ""},
      {"down 500", std::vector<std::string>(300, "Down"), ""},
      {"up 3", {"Up", "Up", "Up"}, ""},
      {"down   3", {"Down", "Down", "Down"}, ""},
      {"down", {}, ""},
      {"down 1.5", {}, ""},
      {"down 3 x", {}, ""},
      {"Down 3", {}, ""},
      {" tab\n", {"Tab"}, ""},
      {"tab x", {}, ""},
      {"left", {"Left"}, ""},
      {"right", {"Right"}, ""},
      {"find  abc", f, " abc"},
      {"find Страна чудес 🎧", f, "Страна чудес 🎧"},
      {"find", {}, ""},
      {"find  \n", {}, ""},
      {"endfind", {"^f", "Escape"}, ""},
  };
  // One service runs through the whole table, so control left down or keys left over from one
  // command would show up in the next case.
  Keys& k = make();
  for (const Case& c : cases) {
    screen->keys.clear();
    screen->typed.clear();
    k.handle(c.datagram);
    drain();
    EXPECT_EQ(screen->keys, c.keys) << c.datagram;
    EXPECT_EQ(screen->typed, c.typed) << c.datagram;
    EXPECT_FALSE(screen->control) << c.datagram;
  }
  // Every character of a search is made ready before its first key: "🎧" as a Unicode keysym.
  screen->prepared.clear();
  k.handle("find aБ🎧");
  drain();
  EXPECT_EQ(screen->prepared, (std::vector<uint32_t>{'a', 0x1000411, 0x101F3A7}));
  // Serato was in front from the start, so no command had to ask for it.
  EXPECT_EQ(screen->activations, 0);
}

// The setting holds back arrows and Tab only. The four keys seen at the end are two from the
// search and two from its ending.
TEST_F(KeysTest, KeysOffStopsArrowsAndTabButNotTheSearch) {
  ::setenv("MAROVEK_KEYS_OFF", "", 1);
  Keys& k = make();
  for (const char* c : {"tab", "down 3", "up 1", "left", "right"}) k.handle(c);
  drain();
  EXPECT_TRUE(screen->keys.empty());
  k.handle("find abc");
  k.handle("endfind");
  drain();
  EXPECT_EQ(screen->keys, (std::vector<std::string>{"^f", "^a", "^f", "Escape"}));
  EXPECT_EQ(screen->typed, "abc");
}

TEST_F(KeysTest, NoSeratoNoDisplayNothing) {
  screen->serato = 0;
  Keys& k = make();
  for (const char* c : {"tab", "find abc", "endfind"}) k.handle(c);
  drain();
  EXPECT_TRUE(screen->keys.empty());
  EXPECT_EQ(screen->activations, 0);
  keys.reset();
  // Serato's window is back, so only the missing desk can be what stops the keys now.
  screen->serato = 7;
  Keys& none = make(0, false);
  none.handle("tab");
  none.handle("find x");
  drain();
  EXPECT_TRUE(screen->keys.empty());
}

// Serato behind another window: asked forward, checked every 20 ms, keys 30 ms after it
// comes; never typed while something else is in front.
TEST_F(KeysTest, SeratoBehindIsBroughtForwardFirst) {
  VirtualClock clock;
  Clock::install(&clock);
  screen->active = 3;
  screen->forwardAfter = 2;
  Keys& k = make();
  k.handle("tab");
  k.handle("left");  // waits behind the first, never overtakes it
  EXPECT_EQ(screen->activations, 1);
  // With forwardAfter at 2 the third check after the request finds Serato in front, and that must
  // happen within these two steps of 20 ms.
  for (int i = 0; i < 2; ++i) {
    clock.advance(20ms);
    Queue::runMainFor(5ms);
  }
  EXPECT_EQ(screen->active, 7u);
  // One millisecond short of the 30 ms wait, so nothing may be pressed yet. pending() is 0
  // although two commands are waiting: it does not count those held back for the focus.
  clock.advance(29ms);
  Queue::runMainFor(10ms);
  EXPECT_EQ(k.pending(), 0);
  EXPECT_TRUE(screen->keys.empty());
  clock.advance(1ms);
  // pending() alone would be true before the keys are posted, so the wait asks for both keys as
  // well.
  ASSERT_TRUE(
      Queue::runMainUntil([&] { return k.pending() == 0 && screen->keys.size() >= 2; }, 5s));
  EXPECT_EQ(screen->keys, (std::vector<std::string>{"Tab", "Left"}));
  EXPECT_EQ(screen->nudges, 0);
}

TEST_F(KeysTest, SeratoThatNeverComesGetsNudgedThenOneNote) {
  VirtualClock clock;
  Clock::install(&clock);
  screen->active = 3;
  screen->comesForward = false;
  Keys& k = make();
  for (int round = 0; round < 2; ++round) {
    k.handle("find abc");
    for (int i = 1; i < Keys::FRONT_CHECKS; ++i) {
      // The nudge is expected once i reaches NUDGE_AT, that is after NUDGE_AT - 1 steps of the
      // clock, and once per round, so the second round starts from a count of 1.
      EXPECT_EQ(screen->nudges, round + (i > Keys::NUDGE_AT - 1 ? 1 : 0)) << i;
      clock.advance(20ms);
      Queue::runMainFor(2ms);
    }
    Queue::runMainFor(20ms);
    EXPECT_EQ(screen->nudges, round + 1);
    EXPECT_TRUE(k.warned());
  }
  // Extra time, so that a key posted late would be caught. Both rounds failed, yet the log below
  // holds a single note.
  clock.advance(1s);
  Queue::runMainFor(20ms);
  drain();
  EXPECT_TRUE(screen->keys.empty());
  EXPECT_EQ(screen->typed, "");
  EXPECT_EQ(notes(),
            std::vector<std::string>{"клавиши: Serato не выходит вперёд (впереди «Thief»)"});
}

TEST_F(KeysTest, FocusLostMidwayDropsTheRest) {
  // Four arrows land and the other six are dropped. In the search below, "^f" and "^a" are the
  // first two presses, so only "a" and "b" follow before the focus goes.
  screen->pressesBeforeSteal = 4;
  Keys& k = make();
  k.handle("down 10");
  drain();
  EXPECT_EQ(screen->keys, std::vector<std::string>(4, "Down"));
  screen->active = 7;
  // The steal is matched by equality, so the count has to start over for it to happen a second
  // time.
  screen->downs = 0;
  screen->keys.clear();
  k.handle("find abcdef");
  drain();
  EXPECT_EQ(screen->keys, (std::vector<std::string>{"^f", "^a"}));
  EXPECT_EQ(screen->typed, "ab");
  EXPECT_FALSE(screen->control);
}

TEST_F(KeysTest, DatagramsOnTheChannel) {
  // Binds a port picked by the system just to learn its number, then frees it for the service to
  // take.
  int probe = Socket::bindUdp(Socket::Listen{});
  ASSERT_GE(probe, 0);
  auto port = static_cast<uint16_t>(Socket::boundPort(probe));
  ::close(probe);
  Keys& k = make(port);
  k.start();
  ASSERT_TRUE(k.listening());
  int out = Socket::udp(AF_INET);
  auto to = *NetAddress::parse("127.0.0.1", port);
  // Datagrams that do not parse press nothing, write no note and do not stop the ones after them;
  // the valid ones keep their order.
  for (std::string d : {"tab\xff", "nonsense", "", "down 2", " tab\n"}) Socket::sendTo(out, d, to);
  ::close(out);
  ASSERT_TRUE(
      Queue::runMainUntil([&] { return screen->keys.size() >= 3 && k.pending() == 0; }, 5s));
  EXPECT_EQ(screen->keys, (std::vector<std::string>{"Down", "Down", "Tab"}));
  EXPECT_EQ(notes(),
            std::vector<std::string>{"клавиши: готов (127.0.0.1:" + std::to_string(port) + ")"});
}

TEST_F(KeysTest, ReadyNoteWithoutDisplaySaysSo) {
  int probe = Socket::bindUdp(Socket::Listen{});
  auto port = static_cast<uint16_t>(Socket::boundPort(probe));
  ::close(probe);
  make(port, false).start();
  // Read without running the queue, so start() must have written the note by the time it returns.
  // A missing display does not stop the channel from opening.
  EXPECT_EQ(notes(), std::vector<std::string>{
                         "клавиши: готов (127.0.0.1:" + std::to_string(port) +
                         ") — НЕТ «Универсального доступа»: нажатия в Serato не дойдут"});
}

// The port held by this very process: the note names it, every 2 s until the port is free.
TEST_F(KeysTest, TakenPortNamesItsHolderEveryTwoSeconds) {
  VirtualClock clock;
  Clock::install(&clock);
  int holder = Socket::bindUdp(Socket::Listen{});
  ASSERT_GE(holder, 0);
  auto port = static_cast<uint16_t>(Socket::boundPort(holder));
  std::string comm;
  // The holder is named as process id and command name; for this process the kernel gives the
  // latter here.
  std::getline(std::ifstream("/proc/self/comm"), comm);
  Keys& k = make(port);
  k.start();
  EXPECT_FALSE(k.listening());
  const std::string failed =
      "клавиши: порт " + std::to_string(port) +
      " не открылся (Address already in use) — держит: " + std::to_string(::getpid()) + " " + comm;
  EXPECT_EQ(notes(), std::vector<std::string>{failed});
  // One millisecond before the retry is due, so the log must still hold a single note.
  clock.advance(1999ms);
  Queue::runMainFor(20ms);
  EXPECT_EQ(notes().size(), 1u);
  clock.advance(1ms);
  ASSERT_TRUE(waitNotes(2));
  ::close(holder);
  clock.advance(2s);
  ASSERT_TRUE(waitNotes(3));
  EXPECT_EQ(notes(),
            (std::vector<std::string>{failed, failed,
                                      "клавиши: готов (127.0.0.1:" + std::to_string(port) + ")"}));
  EXPECT_TRUE(k.listening());
  // The service now holds the port itself, in the same process, so the answer is the same as for
  // the earlier holder.
  EXPECT_EQ(Keys::portHolder(port), std::to_string(::getpid()) + " " + comm);
}

TEST_F(KeysTest, PortHolderOfAFreePortIsUnknown) {
  int probe = Socket::bindUdp(Socket::Listen{});
  auto port = static_cast<uint16_t>(Socket::boundPort(probe));
  ::close(probe);
  EXPECT_EQ(Keys::portHolder(port), "?");
}

TEST_F(KeysTest, IPhoneScriptNotesItsAnswerOneRunAtATime) {
  const std::string script = root + "/resources/" + Keys::SCRIPT;
  Keys& k = make();
  k.enableIPhoneMIDI();  // no script: nothing, no note
  EXPECT_FALSE(k.scriptRunning());
  struct Case {
    std::string body, note;
  };
  // The answer is trimmed, error output counts as an answer even when the script fails, silence
  // gets its own wording, and a byte that is not UTF-8 becomes U+FFFD.
  const Case cases[] = {
      {"printf '  iPhone on\\n\\n'", "iPhone как MIDI: iPhone on"},
      {"", "iPhone как MIDI: без ответа"},
      {"echo oops >&2; exit 3", "iPhone как MIDI: oops"},
      {"printf 'a\\377b'", "iPhone как MIDI: a\uFFFDb"},
  };
  std::vector<std::string> want;
  for (const Case& c : cases) {
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is run. The file gets no execute bit, so the service must not need one. The sleep keeps
    // the first run alive while the second command arrives.
    std::ofstream(script) << "echo run >> " << root << "/runs; sleep 0.2; " << c.body << "\n";
    k.handle("idam");
    k.handle("idam");  // while the first runs: ignored
    EXPECT_TRUE(k.scriptRunning());
    want.push_back(c.note);
    ASSERT_TRUE(Queue::runMainUntil([&] { return !k.scriptRunning(); }, 10s));
    // Checked as soon as scriptRunning() turns false, so the note must be in the log by then.
    EXPECT_EQ(notes(), want);
  }
  std::ifstream runs(root + "/runs");
  std::stringstream all;
  all << runs.rdbuf();
  // Eight commands were sent and four runs counted, so the second of each pair was dropped, not
  // queued.
  EXPECT_EQ(all.str(), "run\nrun\nrun\nrun\n");
}

TEST_F(KeysTest, DiagnosisLine) {
  make().handle("diag");
  keys.reset();
  make(0, false).handle("diag");
  EXPECT_EQ(notes(), (std::vector<std::string>{
                         "клавиши: проверка — Универсальный доступ да, отправка нажатий да, "
                         "защищённый ввод да, впереди «Thief»",
                         "клавиши: проверка — Универсальный доступ НЕТ, отправка нажатий НЕТ, "
                         "защищённый ввод нет, впереди «?»"}));
}

// On a fresh home the service's first note, the ready line, makes the log's folders (this user's
// alone); a log that cannot be opened drops the note.
TEST_F(KeysTest, FirstNotesOnAFreshHomeAndNoteWithoutAWritableLog) {
  const std::string logs = root + "/fresh/Library/Logs";
  Keys::Config c;
  c.logFile = logs + "/tarnwick-helper.log";
  c.resources = root + "/resources";
  c.openDesk = [] { return std::unique_ptr<Keys::Desk>(); };
  c.pause = [](int) {};
  int probe = Socket::bindUdp(Socket::Listen{});
  c.port = static_cast<uint16_t>(Socket::boundPort(probe));
  ::close(probe);
  keys = std::make_unique<Keys>(c);
  keys->start();
  std::ifstream in(c.logFile);
  std::string line;
  ASSERT_TRUE(std::getline(in, line)) << "no first note";
  // Only the start of the line is compared, since without a desk the ready note goes on with a
  // warning.
  EXPECT_NE(line.find("клавиши: готов (127.0.0.1:"), std::string::npos) << line;
  for (const std::string& dir : {root + "/fresh/Library", logs})
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;

  std::ofstream(root + "/plain") << "a file, not a folder";
  // The log's parent is a plain file, so neither folder nor log can be made. The call must return
  // quietly and leave that file's contents alone.
  Keys::note(root + "/plain/helper.log", "x");
  std::string plain;
  std::getline(std::ifstream(root + "/plain"), plain);
  EXPECT_EQ(plain, "a file, not a folder");
}

}  // namespace
}  // namespace marovek::app

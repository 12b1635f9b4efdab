/*
 * Runs the core, the Serato simulator, a fake Serato session and a phone together and gives tests
 * one way to wait on them. start() brings the programs up and connectPhone() then gets the phone
 * its token. After that a test sends commands and waits through until(), whose calls to pump()
 * gather phone frames in `bodies` and keep the other peers served. library(), deckStates() and
 * waitLib() decode that growing store afresh at each call, so nothing arrives in them unless
 * something pumps.
 */
#include "tests/evening/Evening.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/Spawn.h"
#include "shared/Base64.h"

namespace marovek::test {

using namespace std::chrono_literals;

Evening::Evening() = default;

Evening::~Evening() {
  phone.close();
  sim.quit();
  // The guard matters: kill() with pid 0 signals the caller's own process group, and with -1 every
  // process it may signal.
  if (core.pid > 0) {
    ::kill(core.pid, SIGTERM);
    core.wait(10s);
  }
}

void Evening::trust(const std::string& id, const std::string& keyHex) {
  const std::string support = home() + "/support";
  std::filesystem::create_directories(support);
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // mode is narrowed to the owner.
  std::ofstream(support + "/devices.json")
      << JS(JS::Object{{id, JS::Object{{"added", "2025-01-01T00:00:00.000Z"},
                                       {"key", keyHex},
                                       {"name", "Anna"},
                                       {"seen", "2025-01-02T00:00:00.000Z"}}}})
             .text();
  ::chmod((support + "/devices.json").c_str(), 0600);
}

// A failed ASSERT returns from this function only, so callers wrap it in ASSERT_NO_FATAL_FAILURE
// to stop the test too.
void Evening::start(const std::string& listsJson, const Strings& simWords, bool withKeys,
                    const std::string& seratoVersion) {
  if (withKeys) {
    keys = std::make_unique<KeysProcess>(KEYS_SERVICE_EXE, home() + "/helper.log");
    ASSERT_GT(keys->pid, 0) << "the keystroke service did not start";
  }
  // A fixed port for Serato's session: the core opens it anew when Serato has not connected
  // within 10 s, which a loaded machine takes to start the simulator.
  core.start({}, {{"MAROVEK_REMOTE_SECRET", FakeSerato::TEST_KEY_HEX},
                  {"MAROVEK_REMOTE_PORT", "47420"},
                  {"MAROVEK_LIBWATCH", MAROVEK_BINARY_DIR "/bin/MAROVEK Library"}});
  const std::string exe = SeratoSim::install(home(), seratoVersion);
  ASSERT_FALSE(exe.empty());
  // A loaded machine starts a sanitized simulator slowly; the later waits are as generous.
  ASSERT_TRUE(sim.start(exe, home(), {}, 60s)) << why();
  if (!listsJson.empty()) {
    std::ofstream(home() + "/lists.json") << listsJson;
    sim.send("lists " + home() + "/lists.json");
  }
  for (const auto& w : simWords) sim.send(w);
  sim.send("midi");
  if (waitForMidi) ASSERT_TRUE(sim.waitFor("midiConnected", 60s)) << why();
  auto port = remotePort(core);
  ASSERT_TRUE(port) << why();
  // Refused only for the moment the core reopens it.
  ASSERT_TRUE(until([&] { return serato.connect(*port); }, 20s)) << why();
  ASSERT_TRUE(serato.handshake(20s)) << why();
}

// A challenge and its answer: the proof is computed from the key and the challenge's "n", so the
// key itself is not sent here. Only an "ok" status with a 16-character token counts as success.
bool Evening::connectPhone(const std::string& id, const std::string& keyHex) {
  if (!phone.connect("127.0.0.1", 47401, 60s) || !phone.hello(id, "Anna")) return false;
  auto ch = phone.readPairing(fake::LinkPhone::CHALLENGE, 20s);
  if (!ch) return false;
  if (!phone.sendJson(fake::LinkPhone::PROOF,
                      JS::Object{{"h", fake::LinkPhone::proofOf(keyHex, jsStr((*ch)["n"]))}}))
    return false;
  auto ok = phone.readPairing(fake::LinkPhone::STATUS, 20s);
  if (!ok || jsStr((*ok)["s"]) != "ok") return false;
  token = jsStr((*ok)["t"]);
  return token.size() == 16;
}

bool Evening::tell(char kind, const std::string& raw) {
  return phone.sendBody(fake::LinkPhone::message(kind) + raw);
}

bool Evening::tellText(char kind, const std::string& text) {
  return phone.send(kind, Base64::encode(text));
}

std::string Evening::row(int n) {
  // High seven bits first: row 310 becomes 2 and 54, as 2 * 128 + 54 = 310. Rows above 16383 lose
  // their upper bits.
  return {static_cast<char>(n >> 7 & 0x7F), static_cast<char>(n & 0x7F)};
}

bool Evening::openLibrary() {
  // Restarts the 3 s count by which pump() repeats this message.
  libraryShownAt_ = std::chrono::steady_clock::now();
  return tell(0x25, std::string(1, '\x01'));
}

void Evening::pump(ms wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  // The body runs at least once, so a zero wait still drains the frames already there, without the
  // 15 ms read that paces longer waits.
  do {
    if (libraryShownAt_ && std::chrono::steady_clock::now() - *libraryShownAt_ > 3s) openLibrary();
    while (auto b = phone.readBody(ms(0))) bodies.push_back(std::move(*b));
    serato.pump();
    serato.received.clear();  // the session's chatter is not what these tests look at
    sim.pump();
    if (std::chrono::steady_clock::now() >= end) break;
    if (auto b = phone.readBody(ms(15))) bodies.push_back(std::move(*b));
  } while (std::chrono::steady_clock::now() < end);
}

std::vector<std::string> Evening::ofKind(char kind) const {
  std::vector<std::string> out;
  // The length is given for the three head bytes, and the kind is the fourth. Matching all four
  // also makes substr(4) in objects() valid.
  const std::string head = std::string("\x7DKQ", 3) + kind;
  for (const auto& b : bodies)
    if (b.size() >= 4 && b.compare(0, 4, head) == 0) out.push_back(b);
  return out;
}

namespace {
// The JSON objects of messages that carry one as Base64 after the head.
std::vector<JS> objects(const std::vector<std::string>& frames) {
  // Frames that fail to decode or parse are dropped, so a `from` for waitLib() must be taken from
  // library().size(), not from bodies.size().
  std::vector<JS> out;
  for (const auto& b : frames) {
    auto json = Base64::decode(b.substr(4));
    if (auto js = json ? JS::parse(*json) : std::nullopt) out.push_back(std::move(*js));
  }
  return out;
}
}  // namespace

std::vector<JS> Evening::library() const { return objects(ofKind(0x07)); }

std::vector<JS> Evening::deckStates() const { return objects(ofKind(0x01)); }

std::optional<JS> Evening::waitLib(const std::function<bool(const JS&)>& pred, ms limit,
                                   size_t from) {
  // With `from` at 0, a message received long before the call satisfies the wait at once.
  std::optional<JS> hit;
  until(
      [&] {
        const auto all = library();
        for (size_t i = from; i < all.size(); ++i)
          if (pred(all[i])) return (hit = all[i]).has_value();
        return false;
      },
      limit);
  return hit;
}

bool Evening::until(const std::function<bool()>& pred, ms limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pump();
    // Tested before the deadline, so the condition gets at least one try even with a zero limit. A
    // condition that itself blocks, as simState() can for 10 s, may overrun the limit.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    pump(ms(20));
  }
}

JS Evening::simState() {
  sim.send("state");
  auto s = sim.waitFor("state", 10s);
  return s ? *s : JS();
}

int Evening::simNum(const char* key) {
  const JS s = simState();
  // -99 stands for no number, so a missing answer is not mistaken for row 0.
  return static_cast<int>(jsNumOpt(s[key]).value_or(-99));
}

size_t Evening::logged(const std::string& text) const {
  const std::string out = log();
  size_t n = 0;
  // Counts every occurrence, also inside longer lines: a text the Bridge logs after its own prefix
  // is counted along with the core's.
  for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
  return n;
}

std::string Evening::why() {
  // Takes in events still waiting, so an error just reported by the simulator is printed too.
  sim.pump();
  std::string out = "---- core ----\n" + log() + "---- simulator errors ----\n";
  for (const auto& e : sim.events)
    if (jsStr(e["event"]) == "error" || jsStr(e["event"]) == "dbError") out += e.text() + "\n";
  return out;
}

}  // namespace marovek::test

// Serato's process as the host watch finds it, the pairing and announcement that depend on it,
// and Serato's log read while it runs: the simulator plays Serato, writing its log lines.
#include <fcntl.h>
#include <signal.h>
#include <time.h>

#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/Spawn.h"
#include "tests/peers/fake_serato/FakeSerato.h"
#include "tests/tools/core/host/HostFixture.h"
#include "tools/core/phone/PhoneOut.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;

class Watch : public HostFixture {
 protected:
  void serverUp() {
    core->serato->server->secret = FakeSerato::testKey();
    core->serato->start();
  }
  bool pairSim() {
    sim.send("pair " + std::to_string(core->serato->port()));
    auto e = sim.waitFor("paired");
    return e && (*e)["ok"]->boolean() == true &&
           Queue::runMainUntil([&] { return core->paired(); }, 5s);
  }
  // Serato writes lines to its log; each is on disk when this returns.
  void log(const std::string& file, const std::vector<std::string>& lines) {
    for (const auto& l : lines) {
      sim.send("log " + file + " " + l);
      ASSERT_TRUE(sim.waitFor("logged")) << l;
    }
  }
  // The prefix Serato puts on a line written `agoMs` before now, in local time.
  static std::string stamp(double agoMs) {
    std::time_t t = static_cast<std::time_t>((nowMs() - agoMs) / 1000);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "I%Y%m%d %H:%M:%S", &tm);
    return buf;
  }
  void tick() { advance(2s); }
  void resetDirty() {
    for (int d = 0; d < DECKS; ++d) core->phone->clean(d);
  }
  bool allDirty() const {
    for (int d = 0; d < DECKS; ++d)
      if (!core->phone->isDirty(d)) return false;
    return true;
  }
};

TEST_F(Watch, SeratoIsTheProcessRunningFromItsBundle) {
  EXPECT_FALSE(SeratoHost::running());
  EXPECT_FALSE(SeratoHost::process());
  EXPECT_FALSE(SeratoHost::runningApp());
  const double before = Clock::real().wallMs();
  startSerato("3.2.1");
  const double after = Clock::real().wallMs();
  auto p = SeratoHost::process();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pid, sim.pid);
  EXPECT_GE(p->start, before - 2000);
  EXPECT_LE(p->start, after + 2000);
  EXPECT_EQ(SeratoHost::process()->start, p->start);
  EXPECT_TRUE(SeratoHost::running());
  auto app = SeratoHost::runningApp();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->version, "3.2.1");
  EXPECT_EQ(app->path, home + "/Applications/Serato DJ Pro.app");
  ASSERT_TRUE(sim.quit());
  EXPECT_FALSE(SeratoHost::running());

  // A bundle without a version.
  startSerato(std::nullopt);
  ASSERT_TRUE(SeratoHost::runningApp());
  EXPECT_EQ(SeratoHost::runningApp()->version, "?");
  ASSERT_TRUE(sim.quit());

  // Run through a link, the process runs from outside any bundle.
  fs::remove(SeratoSim::bundleExe(home));
  fs::create_symlink(SeratoSim::builtPath(), SeratoSim::bundleExe(home));
  ASSERT_TRUE(sim.start(SeratoSim::bundleExe(home), home));
  EXPECT_EQ(SeratoHost::process()->pid, sim.pid);
  EXPECT_FALSE(SeratoHost::runningApp());
  ASSERT_TRUE(sim.quit());

  // A program that only names Serato's path is not Serato.
  SeratoSim::install(home);
  Spawn::Options o;
  o.open(0, "/dev/null", O_RDONLY).open(1, "/dev/null", O_WRONLY);
  pid_t tail = Spawn::start("/usr/bin/tail", {"-f", SeratoSim::bundleExe(home)}, o);
  ASSERT_GT(tail, 0);
  Queue::runMainFor(100ms);
  EXPECT_FALSE(SeratoHost::running());
  EXPECT_FALSE(SeratoHost::process());
  ::kill(tail, SIGKILL);
  Process::wait(tail);
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(Watch, PairingWithAndWithoutTheApp) {
  makeHost();
  serverUp();
  startSerato("3.2.1");
  for (int d = 0; d < DECKS; ++d) core->phone->clean(d);
  ASSERT_TRUE(pairSim());
  EXPECT_EQ(core->pairedPid, sim.pid);
  EXPECT_TRUE(has(logs, "Serato подключился — Serato DJ Pro 3.2.1 (" + home +
                            "/Applications/Serato DJ Pro.app)"));
  for (int d = 0; d < DECKS; ++d) EXPECT_TRUE(core->phone->isDirty(d)) << d;
  sim.send("drop");
  ASSERT_TRUE(Queue::runMainUntil([&] { return has(logs, "Serato отключился"); }, 5s));
  ASSERT_TRUE(sim.quit());

  // Serato not found: the plain line, and no process id.
  FakeSerato again;
  ASSERT_TRUE(again.connect(core->serato->port()));
  ASSERT_TRUE(again.handshake());
  ASSERT_TRUE(again.waitFor([&] { return has(logs, "Serato подключился"); }));
  EXPECT_FALSE(core->pairedPid);
  // The new session gets the registrations again.
  EXPECT_TRUE(again.waitFor(
      [&] { return again.withAddress("/Register/Status/ACI/library_prepare_tab").size() == 1; }));
  core->serato->stop();
}

TEST_F(Watch, TheAnnouncementRestartsWhileSeratoDoesNotPair) {
  const std::string notPairing = "Serato не подключается — перезапускаю объявление";
  serverUp();
  startSerato();
  startHost();
  advance(9s);
  EXPECT_EQ(count(notPairing), 0u);  // never within 10 s of the start
  advance(3s);
  EXPECT_EQ(count(notPairing), 1u);
  advance(9s);
  EXPECT_EQ(count(notPairing), 1u);

  ASSERT_TRUE(pairSim());
  EXPECT_EQ(core->pairedPid, sim.pid);
  advance(30s);
  EXPECT_EQ(count(notPairing), 1u);

  // The same process drops the session: it is closing or hung.
  sim.send("drop");
  ASSERT_TRUE(Queue::runMainUntil([&] { return !core->paired(); }, 5s));
  advance(3s);
  EXPECT_EQ(count("Serato закрывается или завис (тот же процесс " + std::to_string(sim.pid) +
                  ") — жду, объявление перезапускаю"),
            1u);
  advance(9s);
  EXPECT_EQ(countPrefix("Serato закрывается"), 1u);
  core->serato->stop();
}

TEST_F(Watch, LogLinesAndTheirEffects) {
  std::vector<std::string> inputs;
  core->onSeratoInput = [&](const std::string& name) { inputs.push_back(name); };
  startSerato();
  startHost();
  resetDirty();

  // Another remote client: warned once per file; the system's own name never.
  log("a.log", {stamp(0) + " [Remote] RemoteManagement Pair: tarnwick-helper",
                stamp(0) + " [Remote] RemoteManagement Pair: Other Remote",
                stamp(0) + " [Remote] RemoteManagement Pair: Other Remote"});
  tick();
  EXPECT_EQ(count("ВНИМАНИЕ: к Serato подключён ещё один Remote-клиент «Other Remote» — два "
                  "клиента могут уронить Serato"),
            1u);
  EXPECT_EQ(core->otherRemotes, (std::vector<std::string>{"Other Remote"}));
  EXPECT_EQ(core->deckJSON(0)["xr"]->text(), R"(["Other Remote"])");
  EXPECT_TRUE(allDirty());

  // Audio hangs: 4999 ms never, 9 s old never, 5000 ms 2 s old until 8 s after its time.
  const std::string stuck =
      "ВНИМАНИЕ: звук Serato завис (аудиопоток в macOS) — перезапустить Serato";
  log("a.log", {stamp(0) + " Hang Detected - Ongoing Audio Thread Duration: 4999 ms",
                stamp(9000) + " Hang Detected - Ongoing Audio Thread Duration: 9000 ms"});
  tick();
  EXPECT_FALSE(core->audioStuck);
  log("a.log", {stamp(2000) + " Hang Detected - Ongoing Audio Thread Duration: 5000 ms"});
  tick();
  EXPECT_TRUE(core->audioStuck);
  EXPECT_EQ(count(stuck), 1u);
  advance(6s);
  EXPECT_FALSE(core->audioStuck);
  EXPECT_EQ(count("звук Serato снова в порядке"), 1u);

  // The audio input: the callback for every activation, the same input's again too.
  const std::string juce = " Activated JUCE audio device. Output: Built-in, Input: ";
  log("a.log",
      {stamp(0) + juce + "Scarlett [CoreAudio]", stamp(0) + juce + "Scarlett [CoreAudio]"});
  tick();
  log("a.log", {stamp(0) + juce + "Other In [CoreAudio]"});
  tick();
  EXPECT_EQ(inputs, (std::vector<std::string>{"Scarlett", "Scarlett", "Other In"}));

  // Hardware is remembered; invalid identifiers are collected.
  log("a.log", {stamp(0) + " [Application] DDJ-FLX4 hardware connecting",
                stamp(0) + " Invalid ACI message ID in identifier: bogus_name"});
  tick();
  EXPECT_EQ(slurp(hostSupportDir() + "/serato-hardware.json"), R"(["DDJ-FLX4"])");
  EXPECT_TRUE(host->invalidAci.contains("bogus_name"));

  // Our port without any controller: warned after 15 s, once; a controller clears it.
  const std::string noController =
      "ВНИМАНИЕ: у Serato нет основного контроллера (пульт/микшер) — "
      "кнопки телефона Serato не принимает";
  log("a.log", {stamp(0) + " MIDI Device Added: MAROVEK WiFi"});
  tick();
  advance(14s);
  EXPECT_FALSE(core->noController);
  advance(2s);
  EXPECT_TRUE(core->noController);
  EXPECT_EQ(core->deckJSON(1)["nc"]->text(), "1");
  advance(10s);
  EXPECT_EQ(count(noController), 1u);
  log("a.log", {stamp(0) + " MIDI Device Connected: DDJ-FLX4"});
  tick();
  EXPECT_FALSE(core->noController);
  EXPECT_EQ(count("основной контроллер Serato на месте"), 1u);

  // A newer file starts over: the same client is warned again.
  sim.send("log b.log " + stamp(0) + " [Remote] RemoteManagement Pair: Other Remote");
  ASSERT_TRUE(sim.waitFor("logged"));
  fs::last_write_time(host->LOGS() + "b.log", fs::last_write_time(host->LOGS() + "a.log") + 1s);
  tick();
  EXPECT_EQ(host->slog.file, "b.log");
  EXPECT_EQ(countPrefix("ВНИМАНИЕ: к Serato подключён ещё один Remote-клиент «Other Remote»"), 2u);
  EXPECT_FALSE(core->noController);  // that state belonged to the old file
}

TEST_F(Watch, PartialShrunkAndLongLogs) {
  startSerato();
  startHost();
  const std::string warned = "ВНИМАНИЕ: к Serato подключён ещё один Remote-клиент «";

  // A line still being written is read whole once it ends.
  sim.send("logpart a.log [Remote] RemoteManagement Pair: tarn");
  ASSERT_TRUE(sim.waitFor("logged"));
  advance(2s);
  sim.send("log a.log wick-helper");
  ASSERT_TRUE(sim.waitFor("logged"));
  advance(2s);
  EXPECT_EQ(countPrefix(warned), 0u);
  EXPECT_EQ(host->slog.offset, fs::file_size(host->LOGS() + "a.log"));

  // A file cut shorter than what was read is read again from its start.
  spit(host->LOGS() + "a.log", "[Remote] RemoteManagement Pair: After Cut\n");
  advance(2s);
  EXPECT_EQ(countPrefix(warned + "After Cut"), 1u);

  // 3 MiB at once: at most 1 MiB a call, every line read once.
  std::string filler(10000, 'x');
  std::string burst;
  int n = 0;
  while (burst.size() < (3u << 20)) {
    burst += "[Remote] RemoteManagement Pair: Client " + std::to_string(n++) + " " + filler + "\n";
  }
  {
    std::ofstream out(host->LOGS() + "a.log", std::ios::app | std::ios::binary);
    out << burst;
  }
  const uint64_t start = host->slog.offset;
  for (int call = 1; call <= 3; ++call) {
    advance(2s);
    EXPECT_LE(host->slog.offset - start, static_cast<uint64_t>(call) << 20) << call;
    // Each call stops short of its MiB by less than one line.
    EXPECT_GT(host->slog.offset - start,
              (static_cast<uint64_t>(call) << 20) - call * (filler.size() + 100))
        << call;
  }
  advance(2s);
  EXPECT_EQ(host->slog.offset - start, burst.size());
  EXPECT_EQ(host->otherRemotes.size(), static_cast<size_t>(n) + 1);
  EXPECT_EQ(countPrefix(warned + "Client "), static_cast<size_t>(n));
}

}  // namespace
}  // namespace marovek::test

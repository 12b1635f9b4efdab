// The user removes a trusted phone through the built core and Link while the support folder's
// disk is full: what the app is answered, what the log says, and what holds after a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "shared/JS.h"
#include "tests/FileModesHold.h"
#include "tests/SmallDisk.h"
#include "tests/link/UnreadableFiles.h"
#include "tests/peers/fake_phone/LinkPhone.h"
#include "tests/tools/core/program/CoreRun.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;
using fake::LinkPhone;

constexpr const char* DEVICE = "dev-removed";

std::string key() {
  std::string k;
  for (int i = 0; i < 32; ++i) k += "5a";
  return k;
}

class CoreDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    // A Bridge that stays and does nothing: the MIDI side plays no part here.
    bridge = core.dir.path + "/bridge.sh";
    std::ofstream(bridge) << "#!/bin/sh\nexec sleep 100000\n";
    ::chmod(bridge.c_str(), 0755);
  }
  void TearDown() override { stop(); }

  void launch() {
    startCore();
    // The Link's first report has reached the core.
    ASSERT_TRUE(waitUntil([&] { return device().has_value(); }, START_LIMIT)) << core.output();
  }
  // Without root's power over file modes when asked, also for the Link it starts.
  void startCore(bool fileModesHold = false) {
    const CoreRun::Env env = {{"MAROVEK_LINK", MAROVEK_BINARY_DIR "/bin/MAROVEK Link"},
                              {"MAROVEK_BRIDGE", bridge}};
    if (fileModesHold) {
      core.startVia(SETPRIV, withoutFileOverride(CORE), env);
    } else {
      core.start({}, env);
    }
    ASSERT_TRUE(core.waitListening(47403, START_LIMIT)) << core.output();
  }
  void stop() {
    if (core.pid <= 0) return;
    // The core tells its Link to end and exits 0.3 s later, and a loaded machine's Link can
    // take longer: a phone of the next start must not meet this one's Link on its way out (it
    // would take the connection and close it).
    const pid_t link = linkPid();
    ::kill(core.pid, SIGTERM);
    core.wait(20s);
    if (link > 0) EXPECT_TRUE(waitUntil([&] { return ended(link); }, 20s)) << "the Link stayed";
  }
  // The process has ended (it may wait, a zombie, for its new parent to reap it).
  static bool ended(pid_t p) {
    const std::string stat = slurp("/proc/" + std::to_string(p) + "/stat");
    const auto paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
  }

  // The device as GET /devices lists it.
  std::optional<JS> device(const std::string& id = DEVICE) {
    auto [code, body] = api("GET", "/devices");
    auto v = JS::parse(body);
    const JS* list = code == 200 && v ? (*v)["devices"] : nullptr;
    if (!list || !list->array()) return std::nullopt;
    for (const JS& d : *list->array())
      if (jsStr(d["id"]) == id) return d;
    return std::nullopt;
  }
  // A new phone asks to pair and the core lists it as asking, as the app's poll sees it.
  void askToPair(LinkPhone& p, const std::string& id) {
    ASSERT_TRUE(p.connect("127.0.0.1", 47401, 30s) && p.hello(id, "New")) << core.output();
    auto st = p.readPairing(LinkPhone::STATUS, 10s);
    ASSERT_TRUE(st) << core.output();
    ASSERT_EQ(jsStr((*st)["s"]), "wait");
    ASSERT_TRUE(p.send(LinkPhone::REQUEST));
    ASSERT_TRUE(waitUntil(
        [&] {
          auto d = device(id);
          const JS* r = d ? (*d)["requested"] : nullptr;
          return r && r->boolean() == true;
        },
        20s))
        << core.output();
  }

  // A phone that proves the stored key: "ok", or what it was answered instead; the computer's
  // id that the challenge names goes to `mid`.
  std::string comeBack(LinkPhone& p, std::string* mid = nullptr) {
    if (!p.connect("127.0.0.1", 47401, 30s) || !p.hello(DEVICE, "Phone")) return "no connection";
    auto first = p.readBody(10s);
    if (!first || first->size() < 4) return "no answer";
    if ((*first)[3] != LinkPhone::CHALLENGE) return "no challenge";
    auto ch = JS::parse(std::string_view(*first).substr(4));
    if (mid) *mid = jsStr((*ch)["mid"]);
    p.sendJson(LinkPhone::PROOF, JS::Object{{"h", LinkPhone::proofOf(key(), jsStr((*ch)["n"]))}});
    auto st = p.readPairing(LinkPhone::STATUS, 10s);
    return st ? jsStr((*st)["s"]) : "no status";
  }

  // The core's own Link process, or 0.
  pid_t linkPid() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string stat = slurp(e.path().string() + "/stat");
      const auto open = stat.find(" (");
      const auto close = stat.rfind(") ");
      if (open == std::string::npos || close == std::string::npos || close < open) continue;
      int parent = 0;
      if (stat.compare(open + 2, close - open - 2, "MAROVEK Link") != 0 ||
          std::sscanf(stat.c_str() + close + 2, "%*c %d", &parent) != 1 || parent != core.pid)
        continue;
      return std::atoi(stat.c_str());
    }
    return 0;
  }

  std::string devicesFile() const { return slurp(support() + "/devices.json"); }
  std::string support() const { return core.dir.path + "/support"; }

  CoreRun core;
  std::string bridge;
};

// With the disk full, the removal is answered not ok with the reason, the log says why, and
// the phone is refused at once (its connection closed, its key no longer proves). The file
// still holds the phone, so after a restart it is trusted again, as the answer warned. With
// room, the removal is answered ok and the file no longer holds it.
TEST_F(CoreDevices, ARemovalThatCannotBeWrittenIsAnsweredNotOk) {
  SmallDisk disk(support());
  ASSERT_TRUE(disk.ok()) << std::strerror(disk.error());
  const JS entry = JS::Object{{"added", "2025-01-01T00:00:00.000Z"},
                              {"key", key()},
                              {"name", "Phone"},
                              {"seen", "2025-01-01T00:00:00.000Z"}};
  std::ofstream(support() + "/devices.json") << JS(JS::Object{{DEVICE, entry}}).text();
  launch();
  LinkPhone phone;
  ASSERT_EQ(comeBack(phone), "ok") << core.output();
  // The Link writes down when the phone was seen after answering it: that write is done before
  // the disk is filled, or the file it replaces would free room for the removal.
  ASSERT_TRUE(waitUntil(
      [&] {
        auto file = JS::parse(devicesFile());
        const JS* e = file ? (*file)[DEVICE] : nullptr;
        return e && jsStr((*e)["seen"]) != jsStr(entry["seen"]);
      },
      10s))
      << devicesFile();
  ASSERT_TRUE(disk.fill());
  const std::string onDisk = devicesFile();

  auto [code, body] = api("POST", std::string("/devices/remove?id=") + DEVICE);
  EXPECT_EQ(code, 200);
  auto answer = JS::parse(body);
  ASSERT_TRUE(answer) << body;
  EXPECT_EQ((*answer)["ok"]->boolean(), false) << body;
  EXPECT_NE(jsStr((*answer)["error"]).find("No space left on device"), std::string::npos) << body;
  EXPECT_TRUE(core.waitFor("не сохранил список устройств: No space left on device", 10s));
  EXPECT_TRUE(
      core.waitFor("Wi-Fi: устройство dev-remo убрано только до перезапуска — "
                   "devices.json не записан: No space left on device",
                   10s))
      << core.output();
  EXPECT_TRUE(phone.closedWithin(10s));
  LinkPhone again;
  EXPECT_NE(comeBack(again), "ok");
  EXPECT_EQ(devicesFile(), onDisk);

  stop();
  launch();
  auto d = device();
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["trusted"]->boolean(), true) << d->text();
  LinkPhone afterRestart;
  EXPECT_EQ(comeBack(afterRestart), "ok");

  disk.room();
  std::tie(code, body) = api("POST", std::string("/devices/remove?id=") + DEVICE);
  EXPECT_EQ(body, R"({"ok":true})");
  EXPECT_EQ(JS::parse(devicesFile())->text(), "{}");
}

// The user allows a phone asking to pair while the disk is full: its key cannot be written, so
// the yes is answered not ok with the reason, the phone is not told it is trusted and the file
// is as it was. With room made again, the next yes is answered ok and the phone's key is the
// one on disk.
TEST_F(CoreDevices, AnApprovalWhoseKeyCannotBeWrittenIsAnsweredNotOk) {
  SmallDisk disk(support());
  ASSERT_TRUE(disk.ok()) << std::strerror(disk.error());
  startCore();
  // The Link's own write at its start (the computer's id) is done before the disk is filled.
  ASSERT_TRUE(waitUntil([&] { return !slurp(support() + "/mac-id").empty(); }, START_LIMIT))
      << core.output();
  ASSERT_TRUE(disk.fill());
  const std::string onDisk = devicesFile();
  LinkPhone phone;
  askToPair(phone, "dev-new");

  auto [code, body] = api("POST", "/devices/connect?id=dev-new");
  EXPECT_EQ(code, 200);
  auto answer = JS::parse(body);
  ASSERT_TRUE(answer) << body;
  EXPECT_EQ((*answer)["ok"]->boolean(), false) << body;
  EXPECT_NE(jsStr((*answer)["error"]).find("No space left on device"), std::string::npos) << body;
  auto st = phone.readPairing(LinkPhone::STATUS, 10s);
  ASSERT_TRUE(st) << core.output();
  EXPECT_EQ(jsStr((*st)["s"]), "wait");
  EXPECT_EQ((*st)["t"], nullptr);
  EXPECT_EQ((*st)["k"], nullptr);
  EXPECT_EQ(devicesFile(), onDisk);
  auto d = device("dev-new");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["trusted"]->boolean(), false) << d->text();

  disk.room();
  std::tie(code, body) = api("POST", "/devices/connect?id=dev-new");
  EXPECT_EQ(body, R"({"ok":true})");
  st = phone.readPairing(LinkPhone::STATUS, 10s);
  ASSERT_TRUE(st) << core.output();
  EXPECT_EQ(jsStr((*st)["s"]), "ok");
  const std::string key = jsStr((*st)["k"]);
  EXPECT_EQ(key.size(), 64u);
  auto file = JS::parse(devicesFile());
  ASSERT_TRUE(file && (*file)["dev-new"]) << devicesFile();
  EXPECT_EQ(jsStr((*(*file)["dev-new"])["key"]), key);
}

// The trusted list (two phones) and this computer's id cannot be read while the core starts its
// Link, in each way a disk or a user makes them so (a link to a share not mounted yet among
// them); then they read again, and the app lists the
// phones as trusted. The user's removal of one phone, as the app asks for it, leaves the other
// trusted on disk with its key, and the id file as it was (the Link ran meanwhile with an id of
// its own, unsaved); once the Link starts again, the phone left is admitted by its key and sees
// this computer's id.
TEST_F(CoreDevices, ARemovalAfterTheFilesCouldNotBeReadKeepsTheOtherPhoneAndTheId) {
  const std::string ID = "4be0c9a2-6f1d-4c8e-9b53-2a7e1f0d3c61";
  auto entry = [](const char* name) {
    return JS::Object{{"added", "2025-01-01T00:00:00.000Z"},
                      {"key", key()},
                      {"name", name},
                      {"seen", "2025-01-01T00:00:00.000Z"}};
  };
  const std::string list =
      JS(JS::Object{{"dev-gone", entry("Gone")}, {DEVICE, entry("Phone")}}).text();
  for (Unreadable how : {Unreadable::ioError, Unreadable::noPermission, Unreadable::folder,
                         Unreadable::missingTarget}) {
    SCOPED_TRACE(UnreadableFiles::name(how));
    std::filesystem::remove_all(support());
    std::filesystem::create_directories(support());
    UnreadableFiles files(how, support());
    ASSERT_TRUE(files.make("devices.json", list) && files.make("mac-id", ID))
        << "a FUSE mount needs root";
    startCore(how == Unreadable::noPermission);
    // The Link answers phones once its start is done: the phone is a stranger to it then, told
    // the id this run has.
    LinkPhone early;
    ASSERT_TRUE(early.connect("127.0.0.1", 47401, START_LIMIT) && early.hello(DEVICE, "Phone"))
        << core.output();
    auto st = early.readPairing(LinkPhone::STATUS, 20s);
    ASSERT_TRUE(st) << core.output();
    EXPECT_EQ(jsStr((*st)["s"]), "wait");
    EXPECT_NE(jsStr((*st)["mid"]), ID);
    early.close();
    // The log says why, once for each file.
    for (const char* file : {"devices.json", "mac-id"}) {
      const std::string line = std::string(file) + " не прочитан (" + files.why() + ")";
      const std::string out = core.output();
      const auto at = out.find(line);
      EXPECT_NE(at, std::string::npos) << line << "\n" << out;
      EXPECT_EQ(out.find(line, at + 1), std::string::npos) << line << "\n" << out;
    }

    ASSERT_TRUE(files.pass());
    // The app sees the phones of the list again once it reads, before anything is saved.
    EXPECT_TRUE(waitUntil(
        [&] {
          auto d = device("dev-gone");
          return d && (*d)["trusted"]->boolean() == true;
        },
        20s))
        << core.output();
    auto [code, body] = api("POST", "/devices/remove?id=dev-gone");
    EXPECT_EQ(body, R"({"ok":true})");
    auto onDisk = JS::parse(devicesFile());
    ASSERT_TRUE(onDisk && onDisk->object()) << devicesFile();
    EXPECT_EQ((*onDisk)["dev-gone"], nullptr) << devicesFile();
    const JS* left = (*onDisk)[DEVICE];
    EXPECT_TRUE(left && jsStr((*left)["key"]) == key()) << devicesFile();
    EXPECT_EQ(slurp(support() + "/mac-id"), ID);
    for (const auto& e : std::filesystem::directory_iterator(support()))
      EXPECT_EQ(e.path().filename().string().find(".unreadable-"), std::string::npos) << e.path();

    LinkPhone still;
    EXPECT_EQ(comeBack(still), "ok") << core.output();
    const pid_t link = linkPid();
    ASSERT_GT(link, 0);
    ASSERT_EQ(::kill(link, SIGTERM), 0);
    ASSERT_TRUE(waitUntil(
        [&] {
          const pid_t now = linkPid();
          return now > 0 && now != link;
        },
        START_LIMIT))
        << core.output();
    LinkPhone restarted;
    std::string mid;
    EXPECT_EQ(comeBack(restarted, &mid), "ok") << core.output();
    EXPECT_EQ(mid, ID);
    stop();
  }
}

// A Link that does not answer holds the user's yes only so long: it is then answered not ok,
// saying the phone may not be admitted.
TEST_F(CoreDevices, AnApprovalTheLinkDoesNotAnswerIsAnsweredNotOk) {
  startCore();
  LinkPhone phone;
  askToPair(phone, "dev-new");
  const pid_t link = linkPid();
  ASSERT_GT(link, 0);
  ASSERT_EQ(::kill(link, SIGSTOP), 0);
  // Longer than the core's own wait, whatever the machine's load.
  auto r = Process::runTool("/usr/bin/curl",
                            {"-s", "--max-time", "60", "-X", "POST", "-H", "Host: 127.0.0.1:47403",
                             "http://127.0.0.1:47403/devices/connect?id=dev-new"});
  ::kill(link, SIGCONT);
  EXPECT_EQ(
      r.out,
      R"({"ok":false,"error":"the Wi-Fi link did not answer: the phone may not be admitted"})");
}

}  // namespace
}  // namespace marovek::test

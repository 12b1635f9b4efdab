// The built core with a fake Serato, a fake Link carrying two phones' commands and a fake
// Bridge reporting pad events; the preset and key routes over curl.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "shared/Base64.h"
#include "shared/JS.h"
#include "tests/peers/fake_serato/FakeSerato.h"
#include "tests/tools/core/program/CoreRun.h"
#include "tests/tools/core/wifi/FakeChildren.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;

// A Link line carrying one phone message from a phone.
std::string cmd(const std::string& from, const std::string& message) {
  return "send " + JS(JS::Object{{"cmd", Base64::encode(message)}, {"from", from}}).text() + "\n";
}

TEST(CommandsCore, PhonesDriveSeratoThePadTableAndTheRelay) {
  FakeChildren kids;
  const std::string reset("\x7DKQ\x29\x00", 5);
  std::string link =
      "send {\"state\":{\"devices\":[{\"id\":\"A\",\"trusted\":true,\"conn\":true,"
      "\"online\":true}],\"addresses\":[\"127.0.0.1\"],\"connected\":true}}\n";
  link += cmd("A", "\x7DKQ\x16" + Base64::encode(R"({"u":5,"c":["A"]})"));
  link += cmd("B", "\x7DKQ\x16" + Base64::encode(R"({"u":9,"c":["B"]})"));
  // Pitch resets until the test has seen one: Serato pairs at its own pace.
  for (int i = 0; i < 20; ++i) link += "sleep 500\n" + cmd("A", reset);
  kids.script("link", 1, link);
  std::string bridge;
  for (int i = 0; i < 10; ++i) bridge += "sleep 1000\nsend {\"padEvent\":[\"7\",true]}\n";
  kids.script("bridge", 1, bridge);

  CoreRun core;
  core.start({}, {{"MAROVEK_BRIDGE", kids.wrapper("bridge")},
                  {"MAROVEK_LINK", kids.wrapper("link")},
                  {"MAROVEK_REMOTE_SECRET", FakeSerato::TEST_KEY_HEX}});
  auto port = remotePort(core);
  ASSERT_TRUE(port) << core.output();
  FakeSerato serato;
  ASSERT_TRUE(serato.connect(*port));
  ASSERT_TRUE(serato.handshake());

  const OSCMessage centre("/Control/ACI/pitch_slider", {int32_t{0}, int32_t{0}, int32_t{0}, 0.5f});
  ASSERT_TRUE(
      serato.waitFor([&] { return !serato.withAddress("/Control/ACI/pitch_slider").empty(); }, 15s))
      << core.output();
  EXPECT_EQ(serato.withAddress("/Control/ACI/pitch_slider")[0], centre);
  EXPECT_TRUE(core.waitFor("питч деки 1 → 0 %", 5s));

  // A owns the pad table: only its table reached the Bridge, and pad events go to A only. The
  // fake Bridge records what it reads in its own time, so the table is awaited there too.
  auto tables = [&] {
    std::vector<std::string> out;
    for (const auto& l : kids.record("bridge", 1))
      if (l.find("\"smc\"") != std::string::npos) out.push_back(l);
    return out;
  };
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const auto& l : kids.record("link", 1))
          if (l.find("\"sendTo\"") != std::string::npos) return !tables().empty();
        return false;
      },
      15s))
      << core.output();
  EXPECT_EQ(tables(), std::vector<std::string>{R"({"smc":{"u":5,"c":["A"]}})"});
  const std::string relay = "\x7DKQ\x06" + Base64::encode(R"({"e":"7","d":1})");
  for (const auto& l : kids.record("link", 1)) {
    auto v = JS::parse(l);
    const JS* to = v ? (*v)["sendTo"] : nullptr;
    if (!to) continue;
    EXPECT_EQ(to->text(), JS(JS::Array{JS("A"), JS(Base64::encode(relay))}).text());
  }
  ::kill(core.pid, SIGTERM);
  ASSERT_TRUE(core.wait(5s));
}

TEST(CommandsCore, PresetAndKeyRoutes) {
  CoreRun core;
  core.start();
  // Cores of other build trees may hold the fixed port for a while.
  ASSERT_TRUE(waitUntil([&] { return core.listensOn(47403); }, 60s)) << core.output();

  EXPECT_EQ(api("POST", "/presets", R"({"file":"/m/x.mp3","k":[7,-12,7],"c":3,"n":2})"),
            std::make_pair(200, std::string(R"({"ok":true})")));
  EXPECT_EQ(api("POST", "/presets", R"({"file":"m/x.mp3","k":[1]})"),
            std::make_pair(400, std::string()));
  EXPECT_EQ(api("POST", "/presets", "{oops"), std::make_pair(400, std::string()));
  EXPECT_EQ(slurp(core.dir.path + "/support/pitch-presets.json"),
            "{\n \"/m/x.mp3\": {\n  \"k\": [\n   -12,\n   7\n  ],\n  \"c\": 3,\n  \"n\": 2\n "
            "}\n}");
  auto [status, body] = api("GET", "/presets");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body.substr(0, body.find(",\"decks\"")),
            R"({"presets":[{"file":"/m/x.mp3","k":[-12,7],"c":3,"key":"","n":2}])");

  // A missing file has no key; the answer is cached.
  EXPECT_EQ(api("GET", "/key?file=%2Fm%2Fx.mp3"),
            std::make_pair(200, std::string(R"({"key":""})")));
  EXPECT_EQ(api("GET", "/key?file=m.mp3"), std::make_pair(400, std::string()));
  EXPECT_EQ(api("GET", "/detect?file=x.mp3&cue=-1"), std::make_pair(400, std::string()));
  EXPECT_EQ(api("GET", "/detect?file=%2Fm%2Fx.mp3&cue=-1"),
            std::make_pair(200, std::string(R"({"note":null,"top":[],"reason":"no-cue"})")));
  EXPECT_TRUE(core.waitFor("окно на Mac: пресет Zozuv Ozaz [-12 7] хоткью 4 — /m/x.mp3", 1s));
  ::kill(core.pid, SIGTERM);
  ASSERT_TRUE(core.wait(5s));
}

}  // namespace
}  // namespace marovek::test

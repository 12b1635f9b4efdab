// The whole way from a phone to Serato: the built core starts the real Link and Bridge; a phone
// known from devices.json proves its key over TCP, gets its session token, and its UDP MIDI
// reaches Serato's JACK reader.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "shared/JS.h"
#include "tests/bridge/SeratoMidi.h"
#include "tests/peers/fake_phone/LinkPhone.h"
#include "tests/peers/fake_phone/UdpPhone.h"
#include "tests/tools/core/program/CoreRun.h"

namespace marovek::bridge::test {
namespace {

using namespace std::chrono_literals;
using fake::LinkPhone;
using fake::UdpPhone;

std::string str(const JS* v) { return v && v->string() ? *v->string() : ""; }

TEST(BridgeRoad, AProvenPhonePlaysIntoSerato) {
  const std::string key(64, 'c');
  marovek::test::CoreRun core;
  const std::string support = core.dir.path + "/support";
  std::filesystem::create_directories(support);
  {
    std::ofstream(support + "/devices.json")
        << JS(JS::Object{{"ph-1", JS::Object{{"added", "2025-01-01T00:00:00.000Z"},
                                              {"key", key},
                                              {"name", "Anna"},
                                              {"seen", "2025-01-02T00:00:00.000Z"}}}})
               .text();
  }
  ::chmod((support + "/devices.json").c_str(), 0600);
  SeratoMidi serato;
  ASSERT_TRUE(serato.ok());
  core.start();
  ASSERT_TRUE(serato.attach(30000ms)) << core.output();

  LinkPhone p;
  ASSERT_TRUE(p.connect("127.0.0.1", 47401, 30000ms)) << core.output();
  ASSERT_TRUE(p.hello("ph-1", "Anna"));
  auto ch = p.readPairing(LinkPhone::CHALLENGE);
  ASSERT_TRUE(ch) << core.output();
  ASSERT_TRUE(p.sendJson(LinkPhone::PROOF,
                         JS::Object{{"h", LinkPhone::proofOf(key, str((*ch)["n"]))}}));
  auto ok = p.readPairing(LinkPhone::STATUS);
  ASSERT_TRUE(ok);
  const std::string token = str((*ok)["t"]);
  ASSERT_EQ(token.size(), 16u) << ok->text();

  // The token reaches the Bridge through the core's allow list a moment later.
  UdpPhone phone(token);
  auto until = std::chrono::steady_clock::now() + 10s;
  uint16_t seq = 0;
  while (serato.now().empty() && std::chrono::steady_clock::now() < until) {
    phone.midi(++seq, 0x90, 0x3C, 0x64);
    serato.wait(1, 200ms);
  }
  auto got = serato.now();
  ASSERT_FALSE(got.empty()) << core.output();
  EXPECT_EQ(got[0], (std::vector<uint8_t>{0x90, 0x3C, 0x64}));
  ::kill(core.pid, SIGTERM);
  core.wait(10s);
}

}  // namespace
}  // namespace marovek::bridge::test

// The built core with a fake Serato connecting to it over TCP.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/Crypto.h"
#include "tests/peers/fake_serato/FakeSerato.h"
#include "tests/tools/core/program/CoreRun.h"
#include "tools/core/serato/RemoteServer.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Each test runs the built core as its own process, learns its port, then plays Serato's side over
// one or two connections. The port exists only once the core is up, and pairing comes after
// authorisation. Results are judged by the messages the fake received, the core's output and,
// where SIGTERM is sent, its exit status.
const CoreRun::Env WITH_KEY = {{"MAROVEK_NO_IO", "1"},
                               {"MAROVEK_REMOTE_SECRET", FakeSerato::TEST_KEY_HEX}};

TEST(CoreSession, AuthorisePairPingUnPair) {
  CoreRun run;
  run.start({}, WITH_KEY);
  auto port = remotePort(run);
  ASSERT_TRUE(port) << run.output();
  FakeSerato f;
  ASSERT_TRUE(f.connect(*port));
  ASSERT_TRUE(f.authorize()) << run.output();
  const auto answer = f.withAddress("/StreamMgmt/Authorize/Response").at(0);
  EXPECT_EQ(answer.args.at(0), OSCArg("tarnwick-helper"s));
  // The id is known only from this answer, so it is kept to check that the pairing message repeats
  // it. 36 is a UUID's text length: 32 hex digits and 4 hyphens.
  const auto uuid = std::get<std::string>(answer.args.at(1));
  EXPECT_EQ(uuid.size(), 36u);

  ASSERT_TRUE(f.pair("Serato DJ Pro", "SERATO-UUID"));
  size_t at = *f.indexOf("/StreamMgmt/Pairing/Pair");
  EXPECT_EQ(f.received[at],
            OSCMessage("/StreamMgmt/Pairing/Pair", {"tarnwick-helper"s, uuid, int32_t{1}}));
  // The pairing message at index at plus ten after it: the loop may read up to at + 10, so more
  // than ten topics would need a larger bound.
  ASSERT_GE(f.received.size(), at + 11);
  for (size_t i = 0; i < RemoteServer::TOPICS.size(); ++i)
    EXPECT_EQ(f.received[at + 1 + i], OSCMessage(RemoteServer::TOPICS[i])) << i;

  // The ping goes out after StatusChanged on the same connection, so its answer marks the point by
  // which a repeated round of topics should show up in the counts below.
  const size_t before = f.received.size();
  f.send(OSCMessage("/StreamMgmt/Pairing/StatusChanged"));
  f.send(OSCMessage("/Ping", {int32_t{1}}));
  ASSERT_TRUE(f.waitFor([&] { return f.indexOf("/Ping", before).has_value(); }));
  EXPECT_EQ(f.received[*f.indexOf("/Ping", before)], OSCMessage("/Ping"));
  for (const char* t : RemoteServer::TOPICS) EXPECT_EQ(f.withAddress(t).size(), 1u) << t;

  f.send(OSCMessage("/StreamMgmt/Pairing/UnPair"));
  EXPECT_TRUE(f.waitForEnd());
  EXPECT_EQ(run.output().find(FakeSerato::TEST_KEY_HEX), std::string::npos);
  ::kill(run.pid, SIGTERM);
  auto st = run.wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->value(), 0);
}

TEST(CoreSession, KeyFromTheSupportFolderAndWithout) {
  for (bool withFile : {true, false}) {
    CoreRun run;
    std::filesystem::create_directories(run.dir.path + "/support");
    if (withFile) {
      const std::string path = run.dir.path + "/support/remote-secret";
      std::ofstream(path) << FakeSerato::TEST_KEY_HEX << "\n";
      ::chmod(path.c_str(), 0600);
    }
    run.start({}, {{"MAROVEK_NO_IO", "1"}});
    auto port = remotePort(run);
    ASSERT_TRUE(port) << run.output();
    FakeSerato a, b;
    ASSERT_TRUE(a.connect(*port));
    ASSERT_TRUE(b.connect(*port));
    EXPECT_EQ(a.authorize(3s), withFile);
    // Without a key the refusal is the expected result, so a short limit does.
    EXPECT_EQ(b.authorize(withFile ? 3s : 500ms), withFile);
    const std::string out = run.output();
    // Two sessions tried to authorise, yet the missing file may be mentioned only once.
    size_t missing = 0;
    for (size_t at = 0; (at = out.find("remote-secret", at)) != std::string::npos; ++at) ++missing;
    EXPECT_EQ(missing, withFile ? 0u : 1u) << out;
    EXPECT_EQ(out.find(FakeSerato::TEST_KEY_HEX), std::string::npos);
  }
}

TEST(CoreSession, ShutdownUnpairsThePairedSession) {
  CoreRun run;
  run.start({}, WITH_KEY);
  auto port = remotePort(run);
  ASSERT_TRUE(port) << run.output();
  FakeSerato paired, plain;
  ASSERT_TRUE(paired.connect(*port));
  ASSERT_TRUE(paired.handshake());
  ASSERT_TRUE(plain.connect(*port));
  plain.send(OSCMessage("/Ping"));
  // The answered ping proves this unpaired session is being served before SIGTERM, and leaves a
  // last message to compare: no UnPair may follow it.
  ASSERT_TRUE(plain.waitForCount(1));
  ::kill(run.pid, SIGTERM);
  ASSERT_TRUE(paired.waitForEnd());
  ASSERT_TRUE(plain.waitForEnd());
  EXPECT_EQ(paired.received.back(), OSCMessage("/StreamMgmt/Pairing/UnPair"));
  EXPECT_EQ(plain.received.back(), OSCMessage("/Ping"));
  auto st = run.wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->value(), 0);
}

}  // namespace
}  // namespace marovek::test

// The built core with a fake Bridge and a fake Link.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared/Base64.h"
#include "shared/JS.h"
#include "tests/tools/core/program/CoreRun.h"
#include "tests/tools/core/wifi/FakeChildren.h"

namespace marovek {
namespace {

using namespace std::chrono_literals;

// The phone messages the Link was asked to send to every phone, in order.
std::vector<std::string> sent(const std::vector<std::string>& record) {
  std::vector<std::string> out;
  for (const auto& line : record) {
    auto v = JS::parse(line);
    const JS* s = v ? (*v)["send"] : nullptr;
    if (!s || !s->string()) continue;
    if (auto bytes = Base64::decode(*s->string())) out.push_back(*bytes);
  }
  return out;
}

// The JSON of a deck-state message, or nothing for other messages.
std::optional<JS> deckState(const std::string& m) {
  if (m.size() < 5 || m.compare(0, 4, "\x7DKQ\x01") != 0) return std::nullopt;
  auto text = Base64::decode(m.substr(4));
  return text ? JS::parse(*text) : std::nullopt;
}

template <class F>
bool waitUntil(F done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

TEST(WifiCore, ChildrenCarryPhoneTrafficAndTheBridgeIsRestarted) {
  test::FakeChildren kids;
  kids.script("link", 1,
              "send {\"state\":{\"devices\":[{\"id\":\"P1\",\"trusted\":true,\"conn\":true,"
              "\"online\":true}],\"addresses\":[\"127.0.0.1\"],\"connected\":true}}\n");
  // init, allow, then the saved roles and maps: then the reports.
  kids.script("bridge", 1,
              "wait 3\n"
              "send {\"step\":-1}\n"
              "sleep 4000\n"
              "send {\"inputs\":[\"Rane FOUR\"]}\n"
              "sleep 1500\n"
              "exit 3\n");
  test::CoreRun core;
  core.start({},
             {{"MAROVEK_BRIDGE", kids.wrapper("bridge")}, {"MAROVEK_LINK", kids.wrapper("link")}});

  // Deck state reaches the connected phone through the Link, two decks' worth at first.
  auto link = [&] { return sent(kids.record("link", 1)); };
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const auto& m : link())
          if (deckState(m)) return true;
        return false;
      },
      15s))
      << core.output();
  for (const auto& m : link())
    if (auto s = deckState(m)) {
      EXPECT_EQ((*s)["nd"]->text(), "2") << s->text();
      break;
    }

  // The Bridge's stopped clock reaches the phone as a playhead message with step byte 0.
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const auto& m : link())
          if (m == std::string("\x7DKQ\x03\x00\x00", 6)) return true;
        return false;
      },
      10s))
      << core.output();

  // A four-deck mixer among the Bridge's inputs: the next deck state says four decks.
  ASSERT_TRUE(waitUntil(
      [&] {
        auto all = link();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
          if (auto s = deckState(*it)) return (*s)["nd"]->text() == "4";
        return false;
      },
      15s))
      << core.output();

  // The Bridge exits with 3 and a new one gets init first and allow last.
  ASSERT_TRUE(core.waitFor("Wi-Fi мост остановился (3) — перезапускаю", 15s)) << core.output();
  ASSERT_TRUE(waitUntil([&] { return kids.record("bridge", 2).size() >= 4; }, 10s))
      << core.output();
  auto replay = kids.record("bridge", 2);
  std::vector<std::string> keys;
  for (const auto& line : replay) {
    auto v = JS::parse(line);
    ASSERT_TRUE(v && v->object() && v->object()->size() == 1) << line;
    keys.push_back(v->object()->front().first);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"init", "roles", "maps", "allow"}));
  EXPECT_EQ(replay.back(), R"({"allow":[]})");

  // After SIGTERM neither child comes back.
  ::kill(core.pid, SIGTERM);
  ASSERT_TRUE(core.wait(5s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(kids.runs("bridge"), 2);
  EXPECT_EQ(kids.runs("link"), 1);
}

TEST(WifiCore, ChildrenAreFoundBesideTheRealExecutableNotBesideItsName) {
  test::FakeChildren kids;
  namespace fs = std::filesystem;
  // The core under a folder of its own, with a Bridge beside it; a link to it from another
  // folder, with a decoy Bridge beside the link.
  const std::string real = kids.dir + "/real", alias = kids.dir + "/alias";
  fs::create_directories(real);
  fs::create_directories(alias);
  std::error_code ec;
  fs::create_hard_link(test::CORE, real + "/MAROVEK Core", ec);
  if (ec) fs::copy_file(test::CORE, real + "/MAROVEK Core");
  fs::create_symlink(real + "/MAROVEK Core", alias + "/MAROVEK Core");
  kids.wrapper("bridge", real + "/MAROVEK Bridge");
  kids.wrapper("decoy", alias + "/MAROVEK Bridge");
  const std::string plain = kids.dir + "/not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";

  test::CoreRun core;
  core.startVia(alias + "/MAROVEK Core", {},
                {{"MAROVEK_BRIDGE", plain}, {"MAROVEK_LINK", kids.wrapper("link")}});
  ASSERT_TRUE(waitUntil([&] { return !kids.record("bridge", 1).empty(); }, 15s)) << core.output();
  EXPECT_EQ(kids.runs("decoy"), 0);
}

}  // namespace
}  // namespace marovek

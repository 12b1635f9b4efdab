// The built core's EQ watcher: knob boxes on the JACK server, the EQ routes over curl, and the
// rows in the deck state that reaches a phone on the cable and in the development feed.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "shared/Base64.h"
#include "shared/JS.h"
#include "tests/tools/core/program/CoreRun.h"
#include "tests/tools/core/sensing/SavesCore.h"
#include "tests/tools/core/usb/FakePhone.h"

namespace marovek::test {
namespace {

using Clock = std::chrono::steady_clock;

// One curl call against the core's API; extra arguments go before the URL. The body as JSON,
// or nothing.
std::optional<JS> api(const std::string& path, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"-s", "--max-time", "10", "-H", "Host: 127.0.0.1:47403"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("http://127.0.0.1:47403" + path);
  return JS::parse(Process::runTool("/usr/bin/curl", args).out);
}


// POST with the query's (name, value) pairs.
std::optional<JS> post(const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& query) {
  std::string q;
  for (const auto& [k, v] : query) q += (q.empty() ? "?" : "&") + k + "=" + encoded(v);
  return api(path + q, {"-X", "POST"});
}

template <typename F>
bool within(std::chrono::milliseconds limit, F done) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string text(const std::optional<JS>& v, const char* key) {
  const JS* m = v ? (*v)[key] : nullptr;
  return m ? m->text() : "-";
}

// The "eq" of the newest deck-state message for deck 0 among the phone's frames.
std::string deckZeroEq(FakePhone& phone) {
  std::string eq = "-";
  for (const auto& f : phone.now()) {
    if (f.size() < 6 || f[1] != 0x7D || f[2] != 'K' || f[3] != 'Q' || f[4] != 0x01) continue;
    auto json = Base64::decode(std::string(f.begin() + 5, f.end() - 1));
    auto js = json ? JS::parse(*json) : std::nullopt;
    if (js && text(js, "d") == "0") eq = text(js, "eq");
  }
  return eq;
}

TEST(EqCore, RoutesDeckStateAndFeedShowTheWatcher) {
  const std::string phoneName = unique("eq phone");
  CoreRun run;
  run.start({}, {{"MAROVEK_DEV", "1"}, {"PHONE_PORT", phoneName}});
  ASSERT_TRUE(run.waitFor("жду Serato", 10s)) << run.output();
  ASSERT_TRUE(within(10s, [&] { return run.listensOn(47403); })) << run.output();
  FakePhone phone(phoneName);
  ASSERT_TRUE(phone.midi) << "no JACK server";
  ASSERT_TRUE(run.waitFor("телефон подключён", 5s)) << run.output();

  const std::string flx = unique("DDJ-FLX4 e2e"), mystery = unique("Mystery"),
                    own = unique("MAROVEK Test");
  FakePhone box(flx, unique("eq box")), other(mystery, unique("eq other")),
      ours(own, unique("eq own"));
  // The sources are looked at when the core hears of them, else at the rescan (3 s); each
  // connection is a few requests to a JACK server that a loaded machine keeps waiting for
  // seconds.
  ASSERT_TRUE(run.waitFor("EQ: слушаю «" + flx + "»", 20s)) << run.output();

  // The line is written even when JACK refused the connection, which the next rescan asks for
  // again: the knob is turned until the watcher reads it, as a DJ's hand turns it on and on (the
  // same value again changes nothing).
  std::optional<JS> eq;
  ASSERT_TRUE(within(20s, [&] {
    if (!box.play({0xB0, 7, 127})) return false;
    eq = api("/eq");
    return eq && (*eq)["eq"] && (*eq)["eq"]->text() == "[[0.5,0.5,1],null,null,null]";
  })) << text(eq, "eq");
  std::vector<std::string> keys;
  for (const auto& [k, _] : *eq->object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sources", "learned", "learning", "eq"}));
  const std::string sources = text(eq, "sources");
  EXPECT_NE(sources.find(R"({"name":")" + flx + R"(","profile":"DDJ-FLX4"})"), std::string::npos)
      << sources;
  EXPECT_NE(sources.find(R"({"name":")" + mystery + R"(","profile":null})"), std::string::npos)
      << sources;
  EXPECT_EQ(sources.find("MAROVEK"), std::string::npos) << sources;
  EXPECT_EQ(text(eq, "learned"), "[]");
  EXPECT_EQ(text(eq, "learning"), "null");

  // The moved deck goes to the phone again with its row; the feed shows it too.
  EXPECT_TRUE(within(5s, [&] { return deckZeroEq(phone) == "[0.5,0.5,1]"; })) << deckZeroEq(phone);
  auto feed = api("/feed");
  ASSERT_TRUE(feed && (*feed)["decks"]) << run.output();
  EXPECT_EQ((*(*feed)["decks"]->array())[0]["eq"]->text(), "[0.5,0.5,1]");
  EXPECT_EQ((*(*feed)["decks"]->array())[1]["eq"]->text(), "null");

  // A long name is cut to 100 characters; a band that is no integer is 0.
  const std::string longName(150, 'x');
  EXPECT_EQ(post("/eq/learn", {{"name", longName}, {"deck", "1"}, {"band", "mid"}})->text(),
            R"({"ok":true})");
  EXPECT_EQ(text(api("/eq"), "learning"),
            R"({"source":")" + std::string(100, 'x') + R"(","deck":1,"band":0})");

  // Learning a knob of the unknown box, then forgetting it.
  EXPECT_EQ(post("/eq/learn", {{"name", mystery}, {"deck", "2"}, {"band", "2"}})->text(),
            R"({"ok":true})");
  ASSERT_TRUE(run.waitFor("EQ: слушаю «" + mystery + "»", 20s))
      << run.output() << api("/eq").value_or(JS()).text();
  for (uint8_t v : {10, 11, 12, 13}) ASSERT_TRUE(other.play({0xB2, 50, v}));
  ASSERT_TRUE(run.waitFor("EQ Learn: «" + mystery + "» дека 3 верха = канал 3 CC 50", 5s))
      << run.output();
  eq = api("/eq");
  EXPECT_EQ(text(eq, "learned"), R"([")" + mystery + R"("])");
  EXPECT_NE(text(eq, "sources").find(R"({"name":")" + mystery + R"(","profile":"learned"})"),
            std::string::npos);
  EXPECT_EQ(post("/eq/forget", {{"name", mystery}})->text(), R"({"ok":true})");
  EXPECT_EQ(text(api("/eq"), "learned"), "[]");
  EXPECT_TRUE(run.waitFor("EQ: «" + mystery + "» больше не слушаю", 5s)) << run.output();
}

}  // namespace
}  // namespace marovek::test

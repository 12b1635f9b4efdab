// Track keys and note detection over the media queue: the cache, the time limit, the line of
// waiting reads, and the two routes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/tools/core/commands/CommandsFixture.h"
#include "tests/tools/media/HungMount.h"
#include "tests/tools/media/MediaBytes.h"
#include "tools/core/JobGate.h"
#include "tools/media/CallLane.h"
#include "tools/media/PcmDecoder.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;

Media::FileData keyed(std::string key, std::vector<Cue> cues = {}) {
  Media::FileData d;
  d.tags.key = std::move(key);
  d.cues = std::move(cues);
  return d;
}

class Keys : public CommandsFixture {
 protected:
  // One request through the route table; the reply lands in `replies`.
  void get(const std::string& path, std::map<std::string, std::string> query) {
    HttpReq req{"GET", path, std::move(query), {}, ""};
    core->route(req, [this](int status, std::optional<HttpBody> b) {
      replies.push_back(std::to_string(status) + " " + (b ? b->text() : "<none>"));
    });
  }
  std::vector<std::string> answers;
  std::vector<std::string> replies;
  std::function<void(const std::string&)> record = [this](const std::string& k) {
    answers.push_back(k);
  };
};

TEST_F(Keys, ReadOnceThenFromTheCache) {
  media->files["/a.mp3"] = keyed("11B");
  core->trackKey("/a.mp3", record);
  core->trackKey("/a.mp3", record);  // while the first runs: empty at once
  EXPECT_EQ(answers, std::vector<std::string>{""});
  ASSERT_TRUE(until([&] { return answers.size() == 2; }));
  EXPECT_EQ(answers[1], "11B");
  core->trackKey("/a.mp3", record);
  EXPECT_EQ(answers.back(), "11B");
  core->trackKey("/none.mp3", record);  // no key tag: empty, cached
  ASSERT_TRUE(until([&] { return answers.size() == 4; }));
  core->trackKey("/none.mp3", record);
  EXPECT_EQ(answers, (std::vector<std::string>{"", "11B", "11B", "", ""}));
  EXPECT_EQ(media->readsOf("/a.mp3"), 1);
  EXPECT_EQ(media->readsOf("/none.mp3"), 1);
}

TEST_F(Keys, SlowReadAnswersEmptyAfterThreeSecondsAndFillsTheCacheLater) {
  media->files["/slow.mp3"] = keyed("4A");
  media->holdTags("/slow.mp3");
  core->trackKey("/slow.mp3", record);
  clock.advance(2900ms);
  EXPECT_TRUE(answers.empty());
  clock.advance(100ms);
  EXPECT_EQ(answers, std::vector<std::string>{""});
  media->release();
  ASSERT_TRUE(until([&] { return core->keyCache["/slow.mp3"] == "4A"; }));
  EXPECT_EQ(answers.size(), 1u);  // answered once only
  get("/key", {{"file", "/slow.mp3"}});
  EXPECT_EQ(replies, std::vector<std::string>{R"(200 {"key":"4A"})"});
}

// Key reads of files on a mount that hangs, as many as run at once, with the real media: each
// gives its read up at the decode's time-out (short here) and lets its place go, though the read
// itself is still held, so that the user's key is read.
TEST_F(Keys, ReadsOnAHungMountHoldTheKeyReadsOnlyUntilTheTimeOut) {
  test::HungMount mount;
  if (!mount.ok()) GTEST_SKIP() << "no FUSE mount here (needs root and /dev/fuse)";
  test::TempDir dir;
  const std::string track =
      dir.write("track.mp3", test::id3Tag(3, 0, test::id3Frame(3, "TKEY", test::textFrame("Am"))));
  Media::install(nullptr);
  setConverterSettings({.program = "", .timeoutSeconds = 0.5});
  struct Restore {
    ~Restore() { setConverterSettings({}); }
  } restore;
  for (int i = 1; i <= 4; ++i) core->trackKey(mount.path("hung-" + std::to_string(i) + ".mp3"), record);
  ASSERT_TRUE(mount.waitHeld(4));
  std::optional<std::string> key;
  core->trackKey(track, [&](const std::string& k) { key = k; });
  // The key's own 3 s limit is on the virtual clock and never passes here: the key comes only
  // from its read.
  EXPECT_TRUE(until([&] { return key.has_value(); }));
  EXPECT_EQ(key, "Am");
  EXPECT_EQ(mount.held(), 4);
}

// Key reads of files on a mount that hangs, one after another as a crate on a share scrolls by,
// more in all than the media may leave behind: each is given up at the decode's time-out (short
// here), and the reads left behind hold back only that mount, so that a local file's key is
// still read, and the share holds no more reads than a mount may run at once.
TEST_F(Keys, ManyReadsOnAHungMountLeaveOtherFilesKeysRead) {
  test::HungMount mount;
  if (!mount.ok()) GTEST_SKIP() << "no FUSE mount here (needs root and /dev/fuse)";
  test::TempDir dir;
  const std::string track =
      dir.write("track.mp3", test::id3Tag(3, 0, test::id3Frame(3, "TKEY", test::textFrame("Am"))));
  Media::install(nullptr);
  setConverterSettings({.program = "", .timeoutSeconds = 0.3});
  struct Restore {
    ~Restore() { setConverterSettings({}); }
  } restore;
  const CallLane::Options lane;
  const std::size_t reads = std::size_t(lane.maxAbandoned) + 8;
  for (std::size_t i = 0; i < reads; ++i)
    core->trackKey(mount.path("hung-" + std::to_string(i) + ".mp3"), record);
  // Answered by their reads only: the key's own limit is on the virtual clock.
  for (int i = 0; i < 20 && answers.size() < reads; ++i)
    until([&] { return answers.size() >= reads; });
  ASSERT_EQ(answers.size(), reads);
  std::optional<std::string> key;
  core->trackKey(track, [&](const std::string& k) { key = k; });
  EXPECT_TRUE(until([&] { return key.has_value(); }));
  EXPECT_EQ(key, "Am");
  EXPECT_LE(mount.held(), lane.perMount);
}

TEST_F(Keys, KeyRouteNeedsAnAbsolutePath) {
  media->files["/k.mp3"] = keyed("Cm");
  get("/key", {{"file", "k.mp3"}});
  get("/key", {});
  get("/key", {{"file", "/k.mp3"}});
  EXPECT_EQ(replies, (std::vector<std::string>{"400 <none>", "400 <none>"}));
  ASSERT_TRUE(until([&] { return replies.size() == 3; }));
  EXPECT_EQ(replies[2], R"(200 {"key":"Cm"})");
}

TEST_F(Keys, PresetsListStartsLookupsForMissingKeys) {
  media->files["/p.mp3"] = keyed("2B");
  core->savePresetFile("/p.mp3", 0, {1}, "t", std::nullopt);
  core->savePresetFile("/q.mp3", 0, {1}, "t", std::nullopt);
  core->presets[1].second = *JS::parse(R"({"k":[1],"c":0,"key":"5A"})");
  get("/presets", {});
  ASSERT_TRUE(until([&] { return core->keyCache["/p.mp3"] == "2B"; }));
  EXPECT_FALSE(core->keyCache.contains("/q.mp3"));  // its key is stored with the preset
  replies.clear();
  get("/presets", {});
  EXPECT_NE(replies[0].find(R"("file":"/p.mp3","k":[1],"c":0,"key":"2B")"), std::string::npos);
  EXPECT_EQ(media->readsOf("/p.mp3"), 1);
}

TEST_F(Keys, BurstOfLookupsIsBounded) {
  for (int i = 0; i < 300; ++i) media->holdTags("/f" + std::to_string(i));
  for (int i = 0; i < 300; ++i) core->trackKey("/f" + std::to_string(i), record);
  // Four read, 256 wait; the rest are answered at once and not remembered.
  EXPECT_EQ(answers.size(), 40u);
  EXPECT_EQ(core->keyCache.size(), 260u);
  EXPECT_FALSE(core->keyCache.contains("/f299"));
  media->release();
  clock.advance(3s);
  EXPECT_EQ(answers.size(), 300u);
  ASSERT_TRUE(until([&] { return core->keyGate->running() == 0; }));
  EXPECT_EQ(core->keyGate->waiting(), 0u);
}

TEST(JobGate, RunsAFewAndLinesUpTheRest) {
  auto gate = JobGate::make(2, 1);
  std::vector<std::function<void()>> dones;
  std::vector<int> started;
  auto job = [&](int n) {
    return [&, n](std::function<void()> done) {
      started.push_back(n);
      dones.push_back(done);
    };
  };
  EXPECT_TRUE(gate->submit(job(1)));
  EXPECT_TRUE(gate->submit(job(2)));
  EXPECT_TRUE(gate->submit(job(3)));
  EXPECT_FALSE(gate->submit(job(4)));
  EXPECT_EQ(started, (std::vector<int>{1, 2}));
  dones[0]();
  dones[0]();  // a second call frees nothing more
  EXPECT_EQ(started, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(gate->running(), 2);
  EXPECT_TRUE(gate->submit(job(5)));
  EXPECT_FALSE(gate->submit(job(6)));
}

TEST_F(Keys, DetectRoute) {
  media->files["/d.mp3"] = keyed("", {Cue{7, 7000, {}}, Cue{1, 1500, {}}});
  media->result = JS::parse(R"({"top":[{"p":0.5,"note":2,"x":1}],"confidence":0.5,"note":2})");
  get("/detect", {{"file", "/d.mp3"}, {"cue", "-1"}, {"focus", "bass"}});
  ASSERT_TRUE(until([&] { return replies.size() == 1; }));
  EXPECT_EQ(replies[0], R"(200 {"note":2,"confidence":0.5,"top":[{"note":2,"p":0.5,"x":1}]})");
  ASSERT_EQ(media->seen().size(), 1u);
  EXPECT_EQ(media->seen()[0].sec, 7.0);
  EXPECT_EQ(media->seen()[0].focus, "bass");

  // A deck holding the file gives the cue time; the focus falls back to "all".
  deck(2).file = "/d.mp3";
  deck(2).trigSec[1] = 42.25;
  deck(2).cueMs.clear();
  media->files["/d.mp3"].cues.clear();
  get("/detect", {{"file", "/d.mp3"}, {"cue", "9.7"}, {"focus", "Bass"}});
  ASSERT_TRUE(until([&] { return replies.size() == 2; }));
  EXPECT_EQ(media->seen()[1].sec, 42.25);
  EXPECT_EQ(media->seen()[1].focus, "all");

  struct Case {
    std::map<std::string, std::string> q;
    std::string reply;
  };
  media->throws = true;
  const Case cases[] = {
      {{{"file", "/d.mp3"}, {"cue", "3"}}, R"(200 {"note":null,"top":[],"reason":"no-cue"})"},
      {{{"file", "/d.mp3"}, {"cue", "1"}}, R"(200 {"note":null,"top":[],"reason":"failed"})"},
      {{{"file", "/d.mp3"}, {"cue", "1e300"}}, R"(200 {"note":null,"top":[],"reason":"no-cue"})"},
      {{{"file", "d.mp3"}, {"cue", "1"}}, "400 <none>"},
  };
  for (const auto& c : cases) {
    replies.clear();
    get("/detect", c.q);
    ASSERT_TRUE(until([&] { return replies.size() == 1; }));
    EXPECT_EQ(replies[0], c.reply) << c.q.at("cue");
  }
}

}  // namespace
}  // namespace marovek::test

/*
 * Checks how the EQ store turns the JSON of GET /eq into sources, learning, readings and a failure
 * text, and what it posts for learning and forgetting. Each test has its own fake core API, and
 * the store's client talks to that port. A test sets the canned answer, loads, then reads the
 * store. What one load or call leaves in the store is still there for the next, and several checks
 * depend on that.
 */
#include "tools/app/EqStore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "platform/Queue.h"
#include "tests/peers/fake_core_api/FakeCoreApi.h"

namespace marovek::app {
namespace {

using namespace std::chrono_literals;
using test::FakeCoreApi;

class EqStoreTest : public ::testing::Test {
 protected:
  // Runs the main queue until the store reports the load finished. The callback has to come for
  // unreadable replies too, or the wait ends after 10 s and fails.
  void load() {
    bool done = false;
    store.load([&] { done = true; });
    ASSERT_TRUE(Queue::runMainUntil([&] { return done; }, 10s));
  }
  // Declared before the store, whose initializer reads the port; members are built in this order.
  FakeCoreApi api;
  EqStore store{HttpClient(api.port)};
};

// Profiles as text, null and absent, readings of three numbers, one number and null, and an
// unknown key "x" that must not spoil the load.
const std::string GOOD =
    R"({"sources":[{"name":"Mixer «A»","profile":"learned"},{"name":"DJM","profile":"djm-900"},)"
    R"({"name":"Other","profile":null},{"name":"Bare"}],"learned":["Mixer «A»"],)"
    R"("learning":{"source":"DJM","deck":1,"band":2},"eq":[null,[0,0.5,1],[0.2],null],"x":1})";

TEST_F(EqStoreTest, ReadsTheWatchersStatusAndKeepsTheLastOnAnythingUnreadable) {
  api.route("/eq", 200, GOOD);
  load();
  using S = EqStore::Source;
  EXPECT_EQ(store.sources(), (std::vector<S>{{"Mixer «A»", "learned"},
                                             {"DJM", "djm-900"},
                                             {"Other", std::nullopt},
                                             {"Bare", std::nullopt}}));
  EXPECT_EQ(store.learning(), (EqStore::Learning{"DJM", 1, 2}));
  ASSERT_EQ(store.eq().size(), 4u);
  EXPECT_FALSE(store.eq()[0]);
  EXPECT_EQ(*store.eq()[1], (std::vector<double>{0, 0.5, 1}));
  EXPECT_EQ(*store.eq()[2], (std::vector<double>{0.2}));

  // The core without a watcher answers null; a missing required key or a wrong type anywhere
  // leaves everything as it was.
  for (const char* body :
       {"null", R"({"sources":[],"eq":[]})", R"({"sources":[],"learned":[]})",
        R"({"sources":[{"profile":"x"}],"learned":[],"eq":[]})",
        R"({"sources":[],"learned":[1],"eq":[]})",
        R"({"sources":[],"learned":[],"eq":[["0.5"]]})",
        R"({"sources":[],"learned":[],"eq":[null],"learning":{"source":"A","deck":1}})",
        R"({"sources":[],"learned":[],"eq":[null],"learning":{"source":"A","deck":0.5,"band":0}})",
        R"({"sources":[],"learned":[],"eq":{}})", "", "{"}) {
    // The store still holds GOOD here, so a half-applied reply would show: "sources":[] would drop
    // the count from 4 to 0.
    api.route("/eq", 200, body);
    load();
    EXPECT_EQ(store.sources().size(), 4u) << body;
    EXPECT_TRUE(store.learning()) << body;
  }
  // Missing and null "learning" both clear it; the status code is not looked at.
  for (const char* body : {R"({"sources":[],"learned":[],"eq":[null,null]})",
                           R"({"sources":[],"learned":[],"learning":null,"eq":[]})"}) {
    // Loading GOOD again sets a learning, so that the next load has something to clear.
    api.route("/eq", 503, GOOD);
    load();
    ASSERT_TRUE(store.learning());
    api.route("/eq", 404, body);
    load();
    EXPECT_FALSE(store.learning()) << body;
    EXPECT_TRUE(store.sources().empty());
  }
}

TEST_F(EqStoreTest, LearnSetsTheLearningAtOnceAndPostsEncodedNames) {
  store.learn("Mixer «A» & B", 1, 2);
  EXPECT_EQ(store.learning(), (EqStore::Learning{"Mixer «A» & B", 1, 2}));
  store.learn(std::nullopt, 0, 0);
  EXPECT_FALSE(store.learning());
  store.forget("Mixer «A» & B");
  Queue::runMainUntil([&] { return api.requests().size() >= 3; }, 10s);
  // Requests may arrive in any order, so order is ignored, but a multiset still exposes one sent
  // twice.
  std::multiset<std::string> got;
  for (const auto& r : api.requests()) got.insert(r.method + " " + r.target + " [" + r.body + "]");
  EXPECT_EQ(got, (std::multiset<std::string>{
                     "POST /eq/learn?name=Mixer%20%C2%ABA%C2%BB%20%26%20B&deck=1&band=2 []",
                     "POST /eq/learn?name=&deck=0&band=0 []",
                     "POST /eq/forget?name=Mixer%20%C2%ABA%C2%BB%20%26%20B []"}));
}

// The core answers a knob it learned but could not save as it answers a save it could not keep:
// "ok" false and the reason, in GET /eq until a new knob starts.
TEST_F(EqStoreTest, ReadsWhyTheLastKnobWasNotKept) {
  // Left without its closing brace so that each case can append keys.
  const std::string head = R"({"sources":[],"learned":[],"learning":null,"eq":[])";
  struct Case {
    std::string extra;
    std::optional<std::string> failure;
  };
  // A refusal without a reason gets a fixed text, and a line break within the reason becomes a
  // space.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {R"(,"ok":true)", std::nullopt},
      {R"(,"ok":false,"error":"No space left on device")", "No space left on device"},
      {R"(,"ok":false)", "the helper did not keep it"},
      {R"(,"ok":false,"error":"two\nlines")", "two lines"},
  };
  for (const auto& c : cases) {
    api.route("/eq", 200, head + c.extra + "}");
    load();
    EXPECT_EQ(store.failure(), c.failure) << c.extra;
  }
  api.route("/eq", 200, head + R"(,"ok":false,"error":"Read-only file system"})");
  load();
  ASSERT_EQ(store.failure(), "Read-only file system");
  // A stop leaves it; a knob started clears it, as the core does.
  store.learn(std::nullopt, 0, 0);
  EXPECT_EQ(store.failure(), "Read-only file system");
  // No load runs before the check, so the call itself must clear the failure.
  store.learn("Mixer", 0, 1);
  EXPECT_FALSE(store.failure());
}

}  // namespace
}  // namespace marovek::app

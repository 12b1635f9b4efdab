/*
 * Drives the development routes, which inject MIDI, knob, sequencer and phone input and read out
 * internal state. Tests that need the Bridge call startBridge() first, send their requests and
 * then read the recorded objects with bridgeGot(), which waits for a given key. The others look
 * only at answers and core state, with no Serato connected. The last test runs the route table
 * with development mode off and on.
 */
#include "tools/core/DevRoutes.h"

#include "tests/tools/core/sampler/Fixture.h"
#include "tools/core/nav/Lib.h"
#include "tools/core/phone/Functions.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;

// The objects the Bridge got under one key, as compact text.
std::vector<std::string> under(const std::vector<JS>& got, const std::string& key) {
  // Objects without the key are skipped and the order of arrival is kept, so the result can be
  // compared as a list.
  std::vector<std::string> out;
  for (const auto& v : got)
    if (const JS* x = v[key]) out.push_back(x->text());
  return out;
}

TEST(DevRoutesHex, DigitsPairFromTheStartAndOthersAreDropped) {
  struct Case {
    std::string in;
    std::vector<uint8_t> out;
  };
  // In the second case the digits left are 0 9 0 0 3 C 7, which pair up as 09, 00, 3C with the 7
  // over.
  const std::vector<Case> cases = {
      {"90 3c 7f", {0x90, 0x3C, 0x7F}},
      {"0x90,0X3C\n7", {0x09, 0x00, 0x3C}},  // the x goes, its 0 stays; a last digit is dropped
      {"zz", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(DevRoutes::hexBytes(c.in), c.out) << c.in;
}

using DevTest = CoreTest;

TEST_F(DevTest, MidiPhoneknobAndSeqReachTheBridge) {
  startBridge();
  // Bytes are grouped in threes, and an incomplete group is dropped: the lone 80 of the second
  // request never shows up. Without a gap parameter 0 is sent.
  call("POST", "/midi", {}, "90 3c 7f 80 3c 00");
  call("POST", "/midi", {{"gap", "40"}}, "903c7f80");
  // Repeated spaces are harmless; x and 3.5 are left out because they are not whole numbers, while
  // a negative one stays.
  call("POST", "/phoneknob", {}, "1  2 x 127 3.5 -4");
  // run need not be a boolean: the string x starts the sequencer and the number 0 further down
  // stops it.
  EXPECT_EQ(text(call("POST", "/seq", {}, R"({"s":"7","run":"x","so":3})")),
            R"(200 {"ok":true,"master":0})");
  // The checks below rely on run arriving after the midi, phoneknob and seq objects: once it is
  // recorded, they are too.
  auto got = bridgeGot("run");
  EXPECT_EQ(under(got, "midi"),
            (std::vector<std::string>{"[[144,60,127],[128,60,0]]", "[[144,60,127]]"}));
  EXPECT_EQ(under(got, "gap"), (std::vector<std::string>{"0", "40"}));
  EXPECT_EQ(under(got, "phoneknob"), (std::vector<std::string>{"[1,2,127,-4]"}));
  auto seq = under(got, "seq");
  ASSERT_EQ(seq.size(), 1u);
  EXPECT_NE(seq[0].find(R"({"tracks":[[{"on":true,"accent":true,"sub":2,"mask":0},)"),
            std::string::npos);
  EXPECT_NE(seq[0].find(R"("solo":3,"volume":null})"), std::string::npos);
  EXPECT_TRUE(core->seq->running);
  EXPECT_EQ(text(call("POST", "/seq", {}, R"({"run":0,"s":null})")),
            R"(200 {"ok":true,"master":0})");
  EXPECT_FALSE(core->seq->running);
  EXPECT_EQ(call("POST", "/seq", {}, "{run").first, 400);
}

TEST_F(DevTest, MapsGoToTheBridgeResolved) {
  startBridge();
  const std::string id = Functions::ALL().front().id;
  call("POST", "/controllers/map", {{"name", "Pad"}}, R"({"bind":{"n:1:36":")" + id + R"("}})");
  auto maps = under(bridgeGot("maps"), "maps");
  ASSERT_EQ(maps.size(), 1u);
  // The expected value comes from resolveMaps() itself, so this checks that the resolved form is
  // delivered, not how it is resolved.
  EXPECT_EQ(maps[0], Functions::resolveMaps(core->ctl->maps).text());
}

TEST_F(DevTest, SyncReachesTheBridgeBeforeRunWithTheWaitToTheNextBar) {
  startBridge();
  Deck& d = *core->decks[1];
  d.play = 1;
  d.bpm = 128;
  d.grid = Grid{{{0, 0, 128}}};
  d.pos = 13.5 * 60 / 128;  // beat 13.5
  // The virtual clock stands still between this reading and runSeq(), which lets the wait be
  // compared exactly below.
  const double before = hrMs();
  core->seq->runSeq(true);
  auto got = bridgeGot("run");
  std::vector<std::string> keys;
  for (const auto& v : got) keys.push_back(v.object()->front().first);
  auto sync = std::find(keys.begin(), keys.end(), "sync");
  auto run = std::find(keys.begin(), keys.end(), "run");
  ASSERT_NE(sync, keys.end());
  EXPECT_LT(sync, run);
  const JS& s = *got[static_cast<size_t>(sync - keys.begin())]["sync"];
  EXPECT_EQ(jsNum(s["bpm"]), 128);
  // With four beats to a bar, the bar after beat 13.5 starts at 16, 2.5 beats away. A beat lasts
  // 60000 / 128 = 468.75 ms, so the wait is 1171.875 ms.
  EXPECT_DOUBLE_EQ(jsNum(s["beatAt"]) - before, 2.5 * 60000 / 128);
  // The master index counts from 0, the deck in the log line from 1.
  EXPECT_EQ(core->seq->master, 1);
  EXPECT_EQ(logs.back(), "STEP SEQ: старт (дека 2)");
}

TEST_F(DevTest, SeekPhoneFeedAciAndSortsetWithoutSerato) {
  struct Case {
    std::map<std::string, std::string> query;
    std::string out;
  };
  // A missing deck is refused like deck 2 and not taken as 0. Deck 0 passes that check and fails
  // on the next one, having no track.
  const std::vector<Case> seeks = {
      {{{"deck", "2"}, {"delta", "1"}}, R"({"error":"deck 0/1, на паузе"})"},
      {{{"delta", "1"}}, R"({"error":"deck 0/1, на паузе"})"},
      {{{"deck", "0"}, {"delta", "1"}}, R"({"error":"нет трека/связи или |delta| > 2"})"},
  };
  for (const auto& c : seeks) EXPECT_EQ(call("POST", "/seek", c.query).second->text(), c.out);
  core->decks[0]->play = 1;
  EXPECT_EQ(call("POST", "/seek", {{"deck", "0"}, {"delta", "1"}}).second->text(),
            R"({"error":"deck 0/1, на паузе"})");

  // A seqRun command with its last digit dropped, from the default sender.
  EXPECT_EQ(text(call("POST", "/phone", {}, "7D 4B 51 21 01 5")), R"(200 {"ok":true})");
  EXPECT_TRUE(core->seq->running);

  auto feed = call("GET", "/feed");
  ASSERT_EQ(feed.first, 200);
  EXPECT_EQ((*feed.second)["decks"]->array()->size(), core->decks.size());
  // 51 is the length of the expected text, so just the first five members are compared.
  EXPECT_EQ((*(*feed.second)["decks"]->array())[0].text().substr(0, 51),
            R"({"file":"","title":"","artist":"","pos":0,"posAt":0)");
  EXPECT_EQ(text(call("GET", "/libstate")), "200 null");
  // With a navigator, its own snapshot.
  core->lib = std::make_shared<Lib>(*core);
  EXPECT_EQ(text(call("GET", "/libstate")), "200 " + core->lib->debugState().text());

  for (const char* name : {"", "A", "x", "bad-name"})
    EXPECT_EQ(call("GET", "/aci", {{"name", name}}).first, 400) << name;
  EXPECT_EQ(call("GET", "/aci", {{"name", "bpm"}, {"deck", "1e300"}}).first, 400);
  // A well-formed name is answered with 200 even without a connection; the failure is in the body.
  EXPECT_EQ(text(call("GET", "/aci", {{"name", "bpm"}})),
            R"(200 {"name":"bpm","error":"serato-not-connected"})");
  EXPECT_EQ(call("POST", "/sortset", {{"name", "sort_by"}, {"v", "2"}}).first, 400);
}

TEST_F(DevTest, OutsideDevelopmentModeTheRoutesDoNotExist) {
  const auto table = core->routes();
  const std::vector<std::pair<std::string, std::string>> dev = {
      {"GET", "/aci"},        {"POST", "/midi"},    {"GET", "/feed"},
      {"POST", "/phoneknob"}, {"GET", "/libstate"}, {"POST", "/sortset"},
      {"POST", "/seek"},      {"POST", "/seq"},     {"POST", "/phone"}};
  for (const auto& [method, path] : dev) {
    HttpReq req;
    req.method = method;
    req.path = path;
    req.query = {{"name", "bpm"}};
    int status = 0;
    Routes::route(table, false, req, [&](int s, std::optional<HttpBody>) { status = s; });
    EXPECT_EQ(status, 404) << path;
    // status still holds 404 here, so a route that gave no answer would fail the check as well.
    // Other errors are fine, since the request has no body and only a name.
    Routes::route(table, true, req, [&](int s, std::optional<HttpBody>) { status = s; });
    EXPECT_NE(status, 404) << path;
  }
  EXPECT_FALSE(core->seq->running);
}

}  // namespace
}  // namespace marovek::test

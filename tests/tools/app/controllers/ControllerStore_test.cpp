/*
 * Checks ControllerStore against a fake core over HTTP, together with the helpers that turn MIDI
 * messages into keys and labels, the sorted BindTable and the decoding of the core's reply. A
 * store test sets a route first, then calls the store and runs the main queue until the callback
 * has come. Writes show in the store at once and are sent afterwards, so the tests look at the
 * state both before and after the answer. A refused write must be taken back, while an unreadable
 * reply to a load must leave the earlier state whole.
 */
#include "tools/app/ControllerStore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "platform/Queue.h"
#include "tests/peers/fake_core_api/FakeCoreApi.h"

namespace marovek::app {
namespace {

using namespace std::chrono_literals;
using test::FakeCoreApi;

// A reply as the core writes it, keys in the core's order.
std::string reply(const std::string& inputs, const std::string& maps, const std::string& roles,
                  const std::string& functions, const std::string& tail = "") {
  // The arguments are pasted in as raw JSON. The tail follows the last member, so it must bring
  // its own leading comma, as in R"(,"primary":["P"])".
  return R"({"inputs":)" + inputs + R"(,"maps":)" + maps + R"(,"roles":)" + roles +
         R"(,"pads":[],"functions":)" + functions + R"(,"learning":null)" + tail + "}";
}

// The last entry needs the x delimiter: its label ends in a bracket followed by a quote, which
// would close a plain raw string early.
const std::string FUNCTIONS =
    R"([{"id":"play:0","group":"DECK 1 — transport","label":"PLAY","kind":"tap"},)"
    R"({"id":"loop2:0","group":"DECK 1 — loops & jumps","label":"LOOP ×2","kind":"tap"},)"
    R"({"id":"fxDepth:0:0","group":"FX1","label":"Effect 1 depth","kind":"knob"},)"
    R"({"id":"keys","group":"General","label":"Keys — Zozuv Ozaz","kind":"keys"},)"
    R"x({"id":"grid:0","group":"Pads like the screen","label":"Pad 1 (1 = bottom left)","kind":"grid"}])x";

// The store starts with nothing loaded, so a test that needs the core's data sets its route and
// then calls load().
class StoreTest : public ::testing::Test {
 protected:
  // Loads once and waits for the reply.
  void load() {
    bool done = false;
    store.load([&] { done = true; });
    // The ASSERT macros leave just this function when they fail, so a test goes on after a load
    // that timed out and its own checks then report the old state.
    ASSERT_TRUE(Queue::runMainUntil([&] { return done; }, 10s));
  }
  // Waits until the fake has seen n requests in all.
  std::vector<FakeCoreApi::Request> waitFor(size_t n) {
    // The result of the wait is not checked. After a timeout the shorter list goes back to the
    // caller, whose comparison fails. The count starts at the last api.clear().
    Queue::runMainUntil([&] { return api.requests().size() >= n; }, 10s);
    return api.requests();
  }

  FakeCoreApi api;
  ControllerStore store{HttpClient(api.port)};
};

TEST(ControlKey, MessagesTable) {
  struct Case {
    std::vector<int64_t> m;
    std::optional<std::string> key;
  };
  // The high half of the first byte picks the kind and the low half plus one is the channel: 0x9F
  // is a note-on with low half 15, hence "n:16:36", and 0xB0 gives channel 1. Bytes after the
  // third are ignored.
  const std::vector<Case> cases = {
      {{0xB0, 7, 0}, "c:1:7"},          // control change, value 0 counts
      {{0x9F, 36, 100}, "n:16:36"},
      {{0x90, 36, 0}, std::nullopt},    // note-on without velocity is a release
      {{0x80, 36, 64}, std::nullopt},   // note-off
      {{0xC0, 5}, std::nullopt},        // too short
      {{0xB3}, std::nullopt},
      {{}, std::nullopt},
      {{0xE0, 0, 64}, std::nullopt},    // pitch bend
      {{0xA0, 1, 2}, std::nullopt},     // aftertouch
      {{0xF8, 1, 2}, std::nullopt},
      {{0x95, 200, 1, 9, 9}, "n:6:200"},  // the second byte is written whatever it is
      {{0xBF, -3, 5}, "c:16:-3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(controlKey(c.m), c.key) << ::testing::PrintToString(c.m);
  }
}

TEST(ControlLabel, ThreePiecesReadAsCcOrNoteOthersUnchanged) {
  // Empty pieces are dropped before counting, so "::n::4::5::" still has the three pieces n, 4 and
  // 5, while "c::7" has two and stays as it is. A first piece other than "n" reads as CC, as
  // "x:2:3" shows.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"c:1:7", "CC 7 \u00B7 ch 1"},       {"n:10:36", "Note 36 \u00B7 ch 10"},
      {"c::7", "c::7"},                    {"x:2:3", "CC 3 \u00B7 ch 2"},
      {"n:1:2:3", "n:1:2:3"},              {"", ""},
      {"::n::4::5::", "Note 5 \u00B7 ch 4"}, {"abc", "abc"},
  };
  for (const auto& [key, label] : cases) EXPECT_EQ(controlLabel(key), label) << key;
}

TEST_F(StoreTest, RiskyReadsTheChannelPieceAgainstSeratosChannels) {
  // Nothing is loaded yet, so the starting channels 12 to 15 apply. The number in the key is
  // compared as it stands: 12 and 15 are risky, 16 is not. Keys of two pieces are not risky, and a
  // plus sign is accepted.
  const std::vector<std::pair<std::string, bool>> initial = {
      {"c:13:1", true},  {"c:1:1", false}, {"n:12:40", true}, {"n:15:40", true},
      {"n:16:1", false}, {"c::13", false}, {"c:13", false},   {"c:+13:1", true},
      {"c:99999999999999999999:1", false},  // no number: channel 0
      {"c:x:1", false}};
  for (const auto& [key, risky] : initial) EXPECT_EQ(store.risky(key), risky) << key;

  // A channel piece that is no number tests channel 0.
  api.route("/controllers", 200, reply("[]", "{}", "{}", "[]", R"(,"seratoChannels":[0,5])"));
  load();
  EXPECT_EQ(store.seratoChannels(), (std::vector<int64_t>{0, 5}));
  // The loaded list replaces the starting one, so 13 is no longer risky. Now that 0 is in the
  // list, the pieces that can't be read as a number become risky.
  for (const auto& [key, risky] :
       std::vector<std::pair<std::string, bool>>{{"c:x:1", true},
                                                 {"c:99999999999999999999:1", true},
                                                 {"n:5:1", true},
                                                 {"c:13:1", false}})
    EXPECT_EQ(store.risky(key), risky) << key;
}

TEST_F(StoreTest, LabelBuiltinAndOthers) {
  // One entry for each reason to be listed or left out: built-in and plugged in, built-in with
  // just a map, primary, mapped but unplugged, and "Knobs", which is both plugged in and mapped.
  api.route("/controllers", 200,
            reply(R"(["Launchpad X","SMC-PAD Pocket","DDJ-400","Knobs","MPK mini 3 MIDI"])",
                  R"({"Gone":{"bind":{}},"Knobs":{"bind":{"c:1:1":"fxDepth:0:0"}},"JP-Mini 1":{"bind":{}}})",
                  "{}", FUNCTIONS, R"(,"primary":["DDJ-400"])"));
  load();
  // The group is cut at its dash, so "DECK 1 — transport" leaves "DECK 1" before the middle dot.
  EXPECT_EQ(store.label("play:0"), "DECK 1 \u00B7 PLAY");
  EXPECT_EQ(store.label("loop2:0"), "DECK 1 \u00B7 LOOP \u00D72");
  EXPECT_EQ(store.label("fxDepth:0:0"), "FX1 \u00B7 Effect 1 depth");
  // This entry shows its label alone, without the group "General". An id that isn't in the table
  // comes back unchanged.
  EXPECT_EQ(store.label("keys"), "Keys \u2014 Zozuv Ozaz");
  EXPECT_EQ(store.label("nope:1"), "nope:1");

  // The name may stand anywhere in the text, as in "x SINCO y", and case counts. "APC mini"
  // without "mk2" does not match.
  for (const auto& [name, builtin] : std::vector<std::pair<std::string, bool>>{
           {"SMC-PAD Pocket", true}, {"x SINCO y", true}, {"JP-Mini", true},
           {"MPK mini 3", true}, {"LPMiniMK3 MIDI", true}, {"APC mini mk2", true},
           {"Launchpad X", false}, {"smc-pad", false}, {"APC mini", false}, {"", false}})
    EXPECT_EQ(ControllerStore::builtin(name), builtin) << name;

  // Inputs in order, then mapped controllers that are unplugged; no built-in, no primary.
  EXPECT_EQ(store.others(), (std::vector<std::string>{"Launchpad X", "Knobs", "Gone"}));
}

TEST_F(StoreTest, LoadVariants) {
  // This good reply is the baseline for the rest of the test. The later steps share the store and
  // build on it, so their order matters.
  api.route("/controllers", 200,
            reply(R"(["A"])", R"({"A":{"bind":{"n:1:36":"grid:0"},"keys":{"ch":3}}})",
                  R"({"A":"deck1"})", FUNCTIONS,
                  R"(,"primary":["P"],"seratoChannels":[3,4])"));
  load();
  EXPECT_EQ(store.inputs(), std::vector<std::string>{"A"});
  ControllerMap a{{{"n:1:36", "grid:0"}}, ControllerMap::Keys{3}};
  EXPECT_EQ(store.maps().at("A"), a);
  EXPECT_EQ(store.roles().at("A"), "deck1");
  EXPECT_EQ(store.primary(), std::vector<std::string>{"P"});
  EXPECT_EQ(store.seratoChannels(), (std::vector<int64_t>{3, 4}));
  ASSERT_EQ(store.functions().size(), 5u);

  // Unreadable replies change nothing at all.
  const std::vector<std::string> bad = {
      R"({"inputs":["B"],"maps":{},"roles":{}})",                           // no functions
      reply(R"(["B"])", R"({"A":{"bind":[]}})", "{}", FUNCTIONS),           // maps of the wrong shape
      reply(R"(["B"])", R"({"A":{"keys":{"ch":1}}})", "{}", FUNCTIONS),     // bind missing
      reply(R"(["B"])", R"({"A":{"bind":{"x":1}}})", "{}", FUNCTIONS),      // bound to a number
      reply(R"(["B"])", "{}", "{}", R"([{"id":"x","group":"g","label":"l"}])"),
      reply(R"(["B"])", "{}", "{}", FUNCTIONS, R"(,"primary":"P")"),
      reply(R"(["B"])", "{}", "{}", FUNCTIONS, R"(,"seratoChannels":[1.5])"),
      reply(R"(["B"])", R"({"A":{"bind":{},"keys":{"ch":"3"}}})", "{}", FUNCTIONS),
      "null", "[]", "{", ""};
  // The bodies that carry inputs name "B", so a reply applied in part before its fault was found
  // would show up in inputs().
  for (const auto& body : bad) {
    api.route("/controllers", 200, body);
    load();
    EXPECT_EQ(store.inputs(), std::vector<std::string>{"A"}) << body;
    EXPECT_EQ(store.primary(), std::vector<std::string>{"P"}) << body;
  }

  // No "primary" empties it; an empty channel list keeps the channels; the first table stays.
  int functionsPublished = 0;
  // Added after the first load, which filled the table, so anything counted here would come from
  // the later reply.
  store.observers.add([&](std::string_view p) { functionsPublished += p == "functions"; });
  api.route("/controllers", 500,
            reply(R"(["B"])", R"({"A":{"bind":{},"keys":null}})", "{}",
                  R"([{"id":"x","group":"g","label":"l","kind":"tap"}])",
                  R"(,"seratoChannels":[])"));
  load();
  EXPECT_EQ(store.inputs(), std::vector<std::string>{"B"});  // the status is not looked at
  EXPECT_TRUE(store.primary().empty());
  EXPECT_EQ(store.seratoChannels(), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(store.functions().size(), 5u);
  EXPECT_EQ(functionsPublished, 0);
  // A null "keys" reads like a missing one, so this equals an empty map and is not a fault like
  // the "3" given as text above.
  EXPECT_EQ(store.maps().at("A"), ControllerMap{});
  EXPECT_TRUE(store.roles().empty());

  // A core that is not there changes nothing either.
  ControllerStore gone{HttpClient(1)};
  bool done = false;
  // The callback must run even when no connection can be made, or a caller waiting for the load
  // would be stuck. The channels then keep their starting values.
  gone.load([&] { done = true; });
  ASSERT_TRUE(Queue::runMainUntil([&] { return done; }, 10s));
  EXPECT_EQ(gone.seratoChannels(), (std::vector<int64_t>{12, 13, 14, 15}));
}

TEST_F(StoreTest, WritesChangeTheStoreAtOnceAndSendTheirRequests) {
  std::vector<std::string> published;
  store.observers.add([&](std::string_view p) { published.emplace_back(p); });

  // The bindings are given with "n" first; the body expected below has them sorted.
  store.save("Pad A", ControllerMap{{{"n:1:36", "grid:0"}, {"c:2:7", "fxDepth:0:0"}},
                                    ControllerMap::Keys{5}});
  EXPECT_EQ(store.maps().size(), 1u);  // before any reply
  store.save("Pad B", ControllerMap{});
  // Removing a map is a request with an empty body. Saving an empty map sends {"bind":{}} instead,
  // so the core can tell the two apart.
  store.save("Pad A", std::nullopt);
  EXPECT_EQ(store.maps().count("Pad A"), 0u);
  store.setRole("R", "deck2");
  EXPECT_EQ(store.roles().at("R"), "deck2");
  // "screen" is the default role: the store drops its entry instead of keeping the word, but the
  // request is still sent.
  store.setRole("R", "screen");
  EXPECT_EQ(store.roles().count("R"), 0u);
  store.learn("Ä&+%#-");
  store.learn(std::nullopt);
  // The two learn calls publish nothing, since they change no property of the store.
  EXPECT_EQ(published, (std::vector<std::string>{"maps", "maps", "maps", "roles", "roles"}));

  // Three map, two role and two learn requests make seven.
  auto got = waitFor(7);
  // A multiset, because the requests may reach the fake in another order than they were made, and
  // a repeated one must still count.
  std::multiset<std::string> seen;
  for (const auto& r : got) seen.insert(r.method + " " + r.target + " " + r.body);
  EXPECT_EQ(seen, (std::multiset<std::string>{
                      R"(POST /controllers/map?name=Pad%20A {"bind":{"c:2:7":"fxDepth:0:0","n:1:36":"grid:0"},"keys":{"ch":5}})",
                      R"(POST /controllers/map?name=Pad%20B {"bind":{}})",
                      "POST /controllers/map?name=Pad%20A ",
                      "POST /controllers/role?name=R&role=deck2 ",
                      "POST /controllers/role?name=R&role=screen ",
                      "POST /controllers/learn?name=%C3%84%26%2B%25%23%2D ",
                      "POST /controllers/learn?name= "}));
}

TEST_F(StoreTest, NamesAreEncodedByteByByte) {
  // Just ASCII letters and digits pass unchanged; even "-" is escaped. Other characters are
  // escaped for each UTF-8 byte, so "Ä" becomes the two escapes %C3%84.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A B", "A%20B"}, {"A-B", "A%2DB"}, {"Ä", "%C3%84"}, {"&", "%26"},
      {"+", "%2B"},     {"%", "%25"},     {"#", "%23"},    {"aZ09", "aZ09"},
      {"«x»", "%C2%ABx%C2%BB"}};
  for (const auto& [name, encoded] : cases) {
    // Without this, waitFor(1) would be content with the request of the row before.
    api.clear();
    store.setRole(name, "deck1");
    auto got = waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, "/controllers/role?name=" + encoded + "&role=deck1") << name;
  }
}

TEST_F(StoreTest, EventsReadTheRecordedMessagesOrNothing) {
  auto events = [&](int64_t since) {
    std::optional<std::vector<LearnEvent>> out;
    store.events(since, [&](std::vector<LearnEvent> e) { out = std::move(e); });
    Queue::runMainUntil([&] { return out.has_value(); }, 10s);
    // A callback that never came gives one event numbered -1, so a timeout can't pass for an empty
    // answer in the checks below.
    return out.value_or(std::vector<LearnEvent>{{-1, {}}});
  };
  api.route("/controllers/events", 200,
            R"({"learning":"X","events":[{"i":4,"m":[144,36,100]},{"i":5,"m":[176,7]}]})");
  EXPECT_EQ(events(3), (std::vector<LearnEvent>{{4, {144, 36, 100}}, {5, {176, 7}}}));
  EXPECT_EQ(api.requests().back().target, "/controllers/events?since=3");
  // One bad event, such as a missing "m" or a fractional "i", empties the whole result. The
  // callback still runs each time.
  for (const char* body : {R"({"events":[{"i":1}]})", R"({"events":[{"i":1.5,"m":[]}]})",
                           R"({"learning":null})", R"({"events":null})", "x"}) {
    api.route("/controllers/events", 200, body);
    EXPECT_TRUE(events(0).empty()) << body;
  }
  // The same holds for an answer that can't be read as HTTP: an empty list and a finished call.
  FakeCoreApi::Answer junk;
  junk.junk = true;
  api.route("/controllers/events", junk);
  EXPECT_TRUE(events(0).empty());
}

TEST_F(StoreTest, AChangeTheCoreDidNotKeepIsTakenBackWithItsReason) {
  api.route("/controllers", 200,
            reply(R"(["Pad"])", R"({"Pad":{"bind":{"n:1:1":"play:0"}}})", R"({"Pad":"deck1"})",
                  FUNCTIONS));
  load();
  // This must match the map in the reply above, because it is what a refused change has to return
  // to.
  const ControllerMap kept{{{"n:1:1", "play:0"}}, std::nullopt};
  const ControllerMap other{{{"n:1:2", "grid:0"}}, std::nullopt};
  FakeCoreApi::Answer none;
  none.junk = true;
  std::string longReason;
  // "é" takes two bytes in UTF-8, so this is 300 bytes long. The expected text keeps 200 bytes,
  // which is 100 whole characters, and then the ellipsis.
  for (int i = 0; i < 150; ++i) longReason += "\u00e9";
  // An empty failure means the core kept the change.
  struct Case {
    FakeCoreApi::Answer answer;
    std::optional<std::string> failure;
  };
  // The core's own error text comes first, then the "primary" flag, then a general line. A status
  // other than 200 without an error text is named by its number. The newline and the control
  // character each turn into one space, hence the trailing space in "one two ".
  const std::vector<Case> cases = {
      {{200, R"({"ok":false,"error":"No space left on device"})"}, "No space left on device"},
      {{200, R"({"ok":false,"primary":true})"}, "Serato maps this controller itself"},
      {{200, R"({"ok":false})"}, "the helper did not keep it"},
      {{500, R"({"error":"disk"})"}, "disk"},
      {{404, "{}"}, "the helper answered 404"},
      {none, "the helper did not answer"},
      // A peer's text stays one bounded line, cut between characters.
      {{200, R"({"ok":false,"error":"one\ntwo\u0007"})"}, "one two "},
      {{200, R"({"ok":false,"error":")" + longReason + R"("})"},
       longReason.substr(0, 200) + "\u2026"},
      // Kept: last, so each refusal above starts from what the core holds.
      {{200, R"({"ok":true,"map":{"bind":{"n:1:2":"grid:0"}}})"}, std::nullopt},
  };
  for (const auto& c : cases) {
    api.route("/controllers/map", c.answer);
    api.route("/controllers/role", c.answer);
    // The outer optional tells whether the callback has run, the inner one holds the reason. With
    // a single optional, success and "no answer yet" would look the same.
    std::optional<std::optional<std::string>> map, role;
    store.save("Pad", other, [&](const std::optional<std::string>& f) { map = f; });
    store.setRole("Pad", "deck2", [&](const std::optional<std::string>& f) { role = f; });
    // Shown at once, before the core answers.
    EXPECT_EQ(store.maps().at("Pad"), other);
    EXPECT_EQ(store.roles().at("Pad"), "deck2");
    ASSERT_TRUE(Queue::runMainUntil([&] { return map && role; }, 10s)) << c.answer.body;
    EXPECT_EQ(*map, c.failure) << c.answer.body;
    EXPECT_EQ(*role, c.failure) << c.answer.body;
    // After a refusal the loaded map is back, so the next row again starts from a real change.
    EXPECT_EQ(store.maps().at("Pad"), c.failure ? kept : other) << c.answer.body;
    EXPECT_EQ(store.roles().at("Pad"), c.failure ? "deck1" : "deck2") << c.answer.body;
  }
}

TEST_F(StoreTest, ARefusalDoesNotUndoALaterChangeTheCoreKept) {
  // The first map is refused, later than the second one is kept.
  api.route("/controllers/map", [](const FakeCoreApi::Request& r) {
    // The body tells the two maps apart. The third member of the answer delays the refusal, so it
    // arrives when the second map has already been kept.
    if (r.body.find("n:1:1") != std::string::npos)
      return FakeCoreApi::Answer{200, R"({"ok":false,"error":"full"})", 300};
    return FakeCoreApi::Answer{200, R"({"ok":true})"};
  });
  const ControllerMap first{{{"n:1:1", "play:0"}}, std::nullopt};
  const ControllerMap second{{{"n:1:2", "play:0"}}, std::nullopt};
  std::optional<std::optional<std::string>> one, two;
  store.save("Pad", first, [&](const std::optional<std::string>& f) { one = f; });
  store.save("Pad", second, [&](const std::optional<std::string>& f) { two = f; });
  ASSERT_TRUE(Queue::runMainUntil([&] { return one && two; }, 10s));
  EXPECT_EQ(*one, "full");
  EXPECT_EQ(*two, std::nullopt);
  // Going back to the state before the first save would remove "Pad" altogether, although the core
  // now holds the second map.
  EXPECT_EQ(store.maps().at("Pad"), second);
}

}  // namespace
}  // namespace marovek::app

namespace marovek::app {
namespace {

TEST(BindTable, SortedLaterEntriesWin) {
  // "n:2:1" is given twice and keeps the later "c", so four entries become three.
  BindTable t{{"n:2:1", "a"}, {"c:1:1", "b"}, {"n:2:1", "c"}, {"c:10:1", "d"}};
  // Byte order, as the core keeps them: ":" sorts after "0".
  std::vector<BindTable::value_type> want{{"c:10:1", "d"}, {"c:1:1", "b"}, {"n:2:1", "c"}};
  EXPECT_EQ(std::vector<BindTable::value_type>(t.begin(), t.end()), want);
  EXPECT_EQ(t.count("c:10:1"), 1u);
  EXPECT_EQ(t.find("x"), t.end());
  // A new key goes to its sorted place and not to the end, which is why it comes first below.
  t["a:1:1"] = "z";
  t.insert_or_assign("c:1:1", "y");
  EXPECT_EQ(t.begin()->first, "a:1:1");
  EXPECT_EQ(t.find("c:1:1")->second, "y");
  // The count is the number of entries removed: "c:1:1" holds "y" and "a:1:1" holds "z".
  EXPECT_EQ(t.eraseIf([](const auto& e) { return e.second == "y" || e.second == "z"; }), 2u);
  // Equality does not depend on the order of the initializer, because both tables are sorted.
  EXPECT_EQ(t, (BindTable{{"n:2:1", "c"}, {"c:10:1", "d"}}));
  EXPECT_NE(t, BindTable{});
}

TEST(ControllersInfoDecode, BindingsInAnyOrderAndRepeatedKeys) {
  // The text reader and the tree (a repeated map name sends the reply there) read alike.
  for (const char* extra : {"", R"(,"Y":{"bind":{}},"Y":{"bind":{}})"}) {
    // The extra text lands inside the maps object, after X. The last two braces close maps and the
    // reply. "n:9:1" comes twice, so both ways of reading must keep the later "c".
    std::string body = std::string(R"({"inputs":[],"roles":{},"functions":[],"maps":{"X":{"bind":)") +
                       R"({"n:9:1":"a","c:1:1":"b","n:9:1":"c"}})" + extra + "}}";
    auto info = ControllersInfo::decode(body);
    ASSERT_TRUE(info) << body;
    EXPECT_EQ(info->maps.at("X").bind, (BindTable{{"c:1:1", "b"}, {"n:9:1", "c"}})) << body;
  }
}
}  // namespace
}  // namespace marovek::app

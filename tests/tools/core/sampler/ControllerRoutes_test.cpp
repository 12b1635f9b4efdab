/*
 * Exercises the controller and EQ knob routes against a core running in process. Two tests call
 * the static helpers for cutting names and cleaning maps directly; the others send requests
 * through call() and compare the answer with what it left behind: the state in core->ctl or
 * core->eqWatch, the JSON file in the support folder and the log line. CoreTest empties that
 * folder around each test, so a test starts with no stored files and makes the ones it needs.
 * Refusals here also carry status 200, which is why the body is compared along with the status.
 */
#include "tools/core/ControllerRoutes.h"

#include <filesystem>

#include "tests/tools/core/sampler/Fixture.h"
#include "tools/core/phone/Functions.h"
#include "tools/core/sensing/EqWatch.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;
using ControllerTest = CoreTest;

TEST(ControllerRoutesCut, CountsCharactersNotBytesAndKeepsMarksWithTheirLetter) {
  struct Case {
    std::string in;
    size_t n;
    std::string out;
  };
  // Literals are split after a hex escape where the next letter is itself a hex digit: \x81
  // followed directly by e would be read as one longer escape. In the case with n of 1 two
  // four-byte sequences are kept whole, so one character can span several code points.
  const std::vector<Case> cases = {
      {"abcdef", 3, "abc"},
      {"ab", 5, "ab"},
      {"ЖЖЖЖ", 2, "ЖЖ"},
      {"e\xCC\x81"
       "e\xCC\x81"
       "x",
       2,
       "e\xCC\x81"
       "e\xCC\x81"},  // e + combining acute
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"
       "a",
       1, "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"},
      {"a\xFF"
       "bc",
       2, "a\xFF"},  // a stray byte is one character
      {"", 4, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ControllerRoutes::cut(c.in, c.n), c.out) << c.in;
}

TEST(ControllerRoutesCleanMap, KeepsWellFormedBindingsToKnownFunctions) {
  const std::string id = Functions::ALL().front().id;
  // The first two entries are good and must survive in this order. The others each break one rule:
  // an unknown first letter, text after the last number, an id that is not in the function list, a
  // middle number of 100, and a value that is not a string.
  const std::string bind = R"("bind":{"n:1:36":")" + id + R"(","c:10:7":")" + id +
                           R"(","x:1:2":")" + id + R"(","n:1:36x":")" + id +
                           R"(","n:1:37":"nope","n:100:1":")" + id + R"(","c:1:5":7})";
  // The outer brace is left open so that each case can close it at once or add the keys part
  // first.
  const std::string kept = R"({"bind":{"n:1:36":")" + id + R"(","c:10:7":")" + id + R"("})";
  struct Case {
    std::string in, out;
  };
  // A ch of 17 or 0 drops the whole keys part while 2 is kept, and unknown members such as extra
  // are left out. 4294967298 is 2^32 + 2, hence the 2. Input without a usable bind object still
  // gives an empty bind, so a cleaned map has that member in each of these cases.
  const std::vector<Case> cases = {
      {"{" + bind + R"(,"keys":{"ch":17}})", kept + "}"},
      {"{" + bind + R"(,"keys":{"ch":2},"extra":1})", kept + R"(,"keys":{"ch":2}})"},
      {"{" + bind + R"(,"keys":{"ch":4294967298}})", kept + R"(,"keys":{"ch":2}})"},  // wraps
      {R"({"keys":{"ch":0}})", R"({"bind":{}})"},
      {R"({"bind":[1,2]})", R"({"bind":{}})"},
      {"[]", R"({"bind":{}})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ControllerRoutes::cleanMap(*JS::parse(c.in)).text(), c.out) << c.in;
}

TEST_F(ControllerTest, ListGivesEveryFunctionAndTheRegistry) {
  core->ctl->inputs = {"Pad One", "DDJ"};
  // Replaces the real test for a primary controller, so the answer must list just the input
  // accepted here: DDJ, and not Pad One.
  core->ctl->isPrimary = [](const std::string& n) { return n == "DDJ"; };
  core->ctl->seratoListens = [] { return std::vector<int>{1, 3}; };
  auto r = call("GET", "/controllers");
  ASSERT_EQ(r.first, 200);
  const JS& b = *r.second;
  std::vector<std::string> keys;
  // Collected in the order of the object, so the comparison pins the order of the members as well
  // as their names.
  for (const auto& [k, v] : *b.object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"inputs", "maps", "roles", "pads", "functions",
                                            "learning", "primary", "seratoChannels"}));
  // The literal catches a change in the length of the function list, which the comparison with
  // ALL() below would simply follow. It is an ASSERT because element 5 is read next.
  ASSERT_EQ(b["functions"]->array()->size(), 136u);
  EXPECT_EQ(b["functions"]->array()->size(), Functions::ALL().size());
  const auto& f = Functions::ALL()[5];
  EXPECT_EQ((*b["functions"]->array())[5].text(),
            JS(JS::Object{{"id", f.id}, {"group", f.group}, {"label", f.label}, {"kind", f.kind}})
                .text());
  EXPECT_EQ(b["primary"]->text(), R"(["DDJ"])");
  EXPECT_EQ(b["seratoChannels"]->text(), "[1,3]");
  EXPECT_TRUE(b["learning"]->isNull());
}

TEST_F(ControllerTest, MapIsStoredCleanedInItsFileAndRemovedByAnEmptyOrNullBody) {
  const std::string id = Functions::ALL().front().id;
  auto r = call("POST", "/controllers/map", {{"name", "Pad"}},
                R"( {"bind":{"n:1:36":")" + id + R"(","x:1:2":")" + id + R"("},"keys":{"ch":2}} )");
  const std::string entry = R"({"bind":{"n:1:36":")" + id + R"("},"keys":{"ch":2}})";
  EXPECT_EQ(text(r), R"(200 {"ok":true,"map":)" + entry + "}");
  EXPECT_EQ(readFile(support("controller-maps.json")), Core::pretty(core->ctl->maps, 2));
  // Pins the layout itself, not just agreement with pretty(): bind is two levels deep, so at two
  // spaces a level it starts after four.
  EXPECT_NE(readFile(support("controller-maps.json")).find("\n    \"bind\""), std::string::npos);
  // The count is of bindings kept, 1 of the 2 sent, and the suffix is there because the map has
  // keys. The next map has none and gets no suffix.
  EXPECT_EQ(logs.back(), "контроллер «Pad»: 1 привязок + клавиши");

  // An empty object is a map without bindings and is stored as such; it does not delete the entry.
  EXPECT_EQ(text(call("POST", "/controllers/map", {{"name", "Other"}}, "{}")),
            R"(200 {"ok":true,"map":{"bind":{}}})");
  EXPECT_EQ(logs.back(), "контроллер «Other»: 0 привязок");
  // A changed map keeps its place.
  call("POST", "/controllers/map", {{"name", "Pad"}}, "{}");
  EXPECT_EQ(core->ctl->maps.text(), R"({"Pad":{"bind":{}},"Other":{"bind":{}}})");

  for (const char* body : {"", " null\n"}) {
    // Puts the entry back, because the previous round deleted it. Other stays throughout and shows
    // that a delete touches one name only.
    call("POST", "/controllers/map", {{"name", "Pad"}}, R"({"bind":{}})");
    EXPECT_EQ(text(call("POST", "/controllers/map", {{"name", "Pad"}}, body)),
              R"(200 {"ok":true,"map":null})");
    EXPECT_EQ(logs.back(), "контроллер «Pad»: привязки удалены");
    EXPECT_EQ(*JS::parse(readFile(support("controller-maps.json"))), core->ctl->maps);
    EXPECT_EQ(core->ctl->maps.text(), R"({"Other":{"bind":{}}})");
  }
}

TEST_F(ControllerTest, BadRequestsChangeNothing) {
  struct Case {
    std::string path;
    std::map<std::string, std::string> query;
    std::string body;
  };
  // In turn: a map without a name, a body that is not JSON, a role in the wrong letter case, and a
  // role without a name.
  const std::vector<Case> cases = {
      {"/controllers/map", {}, "{}"},
      {"/controllers/map", {{"name", "Pad"}}, "{bind"},
      {"/controllers/role", {{"name", "Pad"}, {"role", "DECK1"}}, ""},
      {"/controllers/role", {{"role", "deck1"}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(call("POST", c.path, c.query, c.body)), R"(200 {"ok":false})") << c.path;
  }
  EXPECT_TRUE(logs.empty());
  // SetUp removed the folder, so a request must be refused before anything creates it.
  EXPECT_FALSE(std::filesystem::exists(Support::dir()));
}

TEST_F(ControllerTest, RoleMovesToTheEndAndScreenRemovesIt) {
  struct Step {
    std::string name, role, file, log;
  };
  // The steps build on each other's file. A new role takes the name out and appends it, so A lands
  // behind B when it moves to deck2. The role screen is never written: it removes the name.
  const std::vector<Step> steps = {
      {"A", "deck1", R"({"A":"deck1"})", "контроллер «A» — DECK 1"},
      {"B", "deck1", R"({"A":"deck1","B":"deck1"})", "контроллер «B» — DECK 1"},
      {"A", "deck2", R"({"B":"deck1","A":"deck2"})", "контроллер «A» — DECK 2"},
      {"A", "screen", R"({"B":"deck1"})", "контроллер «A» — как экран"},
  };
  // The first step runs on a fresh install: the role route makes the support folder too.
  for (const auto& s : steps) {
    EXPECT_EQ(text(call("POST", "/controllers/role", {{"name", s.name}, {"role", s.role}})),
              R"(200 {"ok":true})");
    const std::string file = readFile(support("controllers.json"));
    // Compared as text so that the order of the names counts; the next check covers the
    // indentation.
    EXPECT_EQ(JS::parse(file)->text(), s.file) << s.role;
    EXPECT_EQ(file, Core::pretty(*JS::parse(s.file), 2));
    EXPECT_EQ(logs.back(), s.log);
  }
}

TEST_F(ControllerTest, LongNameIsCutTo100ForMapsAndLearningAnd64ForRoles) {
  std::string longName;
  for (int i = 0; i < 150; ++i) longName += "ж";  // characters, not bytes
  // Turns a count of letters into bytes for substr. The letter takes two bytes in UTF-8, so
  // first(100) is 200 bytes; a cut that counted bytes would leave 50 letters and fail below.
  auto first = [&](size_t n) { return longName.substr(0, n * std::string("ж").size()); };
  call("POST", "/controllers/map", {{"name", longName}}, "{}");
  call("POST", "/controllers/role", {{"name", longName}, {"role", "deck2"}});
  call("POST", "/controllers/learn", {{"name", longName}});
  ASSERT_TRUE(core->ctl->maps[first(100)]);
  EXPECT_EQ(core->ctl->learn.name, first(100));
  EXPECT_EQ(core->ctl->roles.text(), R"({")" + first(64) + R"(":"deck2"})");
  EXPECT_EQ(JS::parse(readFile(support("controllers.json")))->text(), core->ctl->roles.text());
}

TEST_F(ControllerTest, PrimaryControllerIsRefusedExceptForDeletingItsMap) {
  core->ctl->isPrimary = [](const std::string& n) { return n == "DDJ"; };
  // Set directly, because the route refuses to store a map for a primary controller.
  core->ctl->maps = *JS::parse(R"({"DDJ":{"bind":{}}})");
  const std::string refused = R"(200 {"ok":false,"primary":true})";
  EXPECT_EQ(text(call("POST", "/controllers/learn", {{"name", "DDJ"}})), refused);
  EXPECT_EQ(text(call("POST", "/controllers/map", {{"name", "DDJ"}}, "{}")), refused);
  EXPECT_FALSE(core->ctl->learn.name);
  // No body is passed, which means delete, and that is let through even for a primary controller.
  EXPECT_EQ(text(call("POST", "/controllers/map", {{"name", "DDJ"}})),
            R"(200 {"ok":true,"map":null})");
  EXPECT_EQ(core->ctl->maps.text(), "{}");
}

TEST_F(ControllerTest, EventsSinceAndLearningEndsAfterAMinuteWithoutPolls) {
  EXPECT_EQ(text(call("POST", "/controllers/learn", {{"name", "Pad"}})), R"(200 {"ok":true})");
  for (int i = 1; i <= 8; ++i) {
    // Plays the part of incoming MIDI: each event gets the next number, and seq holds the newest
    // one. The members go in as b, a and are expected back as a, b.
    core->ctl->learn.seq = i;
    core->ctl->learn.events.push_back({i, JS(JS::Object{{"b", i}, {"a", 0}})});
  }
  // since is exclusive: with 5 the first event returned is 6.
  EXPECT_EQ(text(call("GET", "/controllers/events", {{"since", "5"}})),
            R"(200 {"learning":"Pad","events":[{"i":6,"m":{"a":0,"b":6}},)"
            R"({"i":7,"m":{"a":0,"b":7}},{"i":8,"m":{"a":0,"b":8}}]})");
  // A number far beyond the integer range must not hide anything: the 8 events come back, not
  // none.
  EXPECT_EQ(call("GET", "/controllers/events", {{"since", "1e300"}})
                .second->
                operator[]("events")
                ->array()
                ->size(),
            8u);
  // Exactly 60 s after the last poll the session is still alive.
  clock.advance(60s);
  EXPECT_EQ(call("GET", "/controllers/events", {{"since", "8"}}).second->text(),
            R"({"learning":"Pad","events":[]})");
  // Now 61 s have gone by since the last poll, one more than allowed. The session ends, and its
  // eight events are no longer listed although no since is given.
  clock.advance(61s);
  EXPECT_EQ(text(call("GET", "/controllers/events")), R"(200 {"learning":null,"events":[]})");
  EXPECT_EQ(text(call("POST", "/controllers/learn")), R"(200 {"ok":true})");
}

TEST_F(ControllerTest, AWriteFailureIsLoggedAnsweredWithWhyAndChangesNothing) {
  // Existing entries for B let the end of the test tell a rolled back change from a cleared
  // registry.
  core->ctl->roles = JS(JS::Object{{"B", "deck2"}});
  core->ctl->maps = JS(JS::Object{{"B", JS(JS::Object{{"bind", JS(JS::Object{})}})}});
  // A plain file where the support folder should be: neither folder nor file can be made.
  std::ofstream(Support::dir()) << "x";
  auto role = call("POST", "/controllers/role", {{"name", "A"}, {"role", "deck1"}});
  auto map = call("POST", "/controllers/map", {{"name", "A"}}, "{}");
  std::filesystem::remove(Support::dir());
  ASSERT_TRUE(role.second && map.second);
  // The reason is the system's own text, so it is taken from the first answer and expected again
  // in the second answer and in both log lines.
  const JS* why = (*role.second)["error"];
  ASSERT_TRUE(why && why->string() && !why->string()->empty()) << role.second->text();
  EXPECT_EQ(role.second->text(), JS(JS::Object{{"ok", false}, {"error", *why}}).text());
  // The map answer also carries the cleaned map, though it was not stored.
  EXPECT_EQ(map.second->text(), JS(JS::Object{{"ok", false},
                                              {"error", *why},
                                              {"map", JS(JS::Object{{"bind", JS(JS::Object{})}})}})
                                    .text());
  // What is not on disk does not take effect.
  EXPECT_EQ(core->ctl->roles.text(), R"({"B":"deck2"})");
  EXPECT_EQ(core->ctl->maps.text(), R"({"B":{"bind":{}}})");
  // One line for each failure and no success line. The size is asserted because both entries are
  // indexed next.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "не сохранил controllers.json (" + *why->string() + ")");
  EXPECT_EQ(logs[1], "не сохранил controller-maps.json (" + *why->string() + ")");
}

// Before the MIDI side joins no knob can be learned, and a forget is the file's: the profile
// is gone from it, the others stay; a file that cannot be read is not written over.
TEST_F(ControllerTest, EqRoutesAnswerWithoutAWatcher) {
  EXPECT_EQ(text(call("GET", "/eq")), "200 null");
  EXPECT_EQ(text(call("POST", "/eq/learn", {{"name", "X"}, {"deck", "1"}})),
            R"(200 {"ok":false,"error":"the MIDI server has not answered yet"})");
  // An empty name asks to end learning, which succeeds even with no watcher to tell.
  EXPECT_EQ(text(call("POST", "/eq/learn", {{"name", ""}})), R"(200 {"ok":true})");

  std::filesystem::create_directories(Support::dir());
  const std::string profiles = R"({"X":{"w":true,"d":[]},"Y":{"w":false,"d":[null]}})";
  std::ofstream(EqWatch::FILE()) << profiles;
  EXPECT_EQ(text(call("POST", "/eq/forget", {{"name", "X"}})), R"(200 {"ok":true})");
  EXPECT_EQ(readFile(EqWatch::FILE()), R"({"Y":{"w":false,"d":[null]}})");
  // Forgetting a name that is not in the file is no error and leaves the content alone.
  EXPECT_EQ(text(call("POST", "/eq/forget", {{"name", "Z"}})), R"(200 {"ok":true})");
  EXPECT_EQ(readFile(EqWatch::FILE()), R"({"Y":{"w":false,"d":[null]}})");

  std::filesystem::remove(EqWatch::FILE());
  std::filesystem::create_directories(EqWatch::FILE());  // a folder in the file's place
  EXPECT_EQ(text(call("POST", "/eq/forget", {{"name", "Y"}})),
            R"(200 {"ok":false,"error":"eq-maps.json could not be read (Is a directory) and is )"
            R"(kept as it was"})");
  // The folder is still there and nothing was written into it.
  EXPECT_TRUE(std::filesystem::is_empty(EqWatch::FILE()));
}

TEST_F(ControllerTest, EqRoutesReachTheWatcher) {
  core->eqWatch = EqWatch::make(false);
  EXPECT_EQ(text(call("GET", "/eq")),
            R"(200 {"sources":[],"learned":[],"learning":null,"eq":[null,null,null,null]})");
  struct Case {
    std::map<std::string, std::string> query;
    std::string learning;
  };
  const std::string name(150, 'n');
  // deck is held to 0..3 and band to 0..2, so 7 becomes 3 and -1 becomes 0. Text that is not a
  // whole number gives 0: x, 1.5, and also 2 with a leading space, while +3 is accepted. A number
  // too long for an integer gives 0 too instead of the upper limit. The name is cut to 100
  // characters.
  const std::vector<Case> cases = {
      {{{"name", "S"}, {"deck", "1"}, {"band", "2"}}, R"({"source":"S","deck":1,"band":2})"},
      {{{"name", "S"}}, R"({"source":"S","deck":0,"band":0})"},
      {{{"name", "S"}, {"deck", "x"}, {"band", "1.5"}}, R"({"source":"S","deck":0,"band":0})"},
      {{{"name", "S"}, {"deck", "+3"}, {"band", " 2"}}, R"({"source":"S","deck":3,"band":0})"},
      {{{"name", "S"}, {"deck", "7"}, {"band", "-1"}}, R"({"source":"S","deck":3,"band":0})"},
      {{{"name", "S"}, {"deck", "99999999999999999999"}, {"band", "9"}},
       R"({"source":"S","deck":0,"band":2})"},
      {{{"name", name}, {"deck", "2"}},
       R"({"source":")" + name.substr(0, 100) + R"(","deck":2,"band":0})"},
      {{{"name", ""}, {"deck", "2"}}, "null"},  // no name: the session ends
  };
  // Each request replaces the session of the one before, so the last case has a running session to
  // end.
  for (const auto& c : cases) {
    EXPECT_EQ(text(call("POST", "/eq/learn", c.query)), R"(200 {"ok":true})");
    EXPECT_EQ((*call("GET", "/eq").second)["learning"]->text(), c.learning)
        << ::testing::PrintToString(c.query);
  }
  // Put in by hand, as no MIDI arrives here. The forget must clear the watcher's memory and
  // rewrite the file.
  core->eqWatch->learned["S"] = {"S", false, {}, std::nullopt};
  std::filesystem::create_directories(Support::dir());
  EXPECT_EQ(text(call("POST", "/eq/forget", {{"name", "S"}})), R"(200 {"ok":true})");
  EXPECT_TRUE(core->eqWatch->learned.empty());
  EXPECT_EQ(readFile(EqWatch::FILE()), "{}");

  // The deck state carries the deck's row.
  core->eqWatch->eq[1] = EqWatch::Row{0.25, 0.5, 1};
  EXPECT_EQ(core->deckJSON(1)["eq"]->text(), "[0.25,0.5,1]");
  // A deck without a row reports null, not a row of default values.
  EXPECT_EQ(core->deckJSON(0)["eq"]->text(), "null");
}

}  // namespace
}  // namespace marovek::test

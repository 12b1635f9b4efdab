/*
 * Checks a core that has been created but not started: its status reply, its route table, its
 * one-second pulse and its defaults. Tests write straight into the core's public state and read it
 * back through statusJSON, which builds a value, or statusText, which writes the same bytes
 * directly. Requests go into route() with a callback, so no server or socket is involved. Time
 * comes from a virtual clock where it matters.
 */
#include "tools/core/Core.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/Queue.h"
#include "platform/VirtualClock.h"
#include "tests/JsText.h"
#include "tools/core/Wifi.h"
#include "tools/core/host/SeratoHost.h"

namespace marovek {
namespace {

using test::parseJs;

using namespace std::chrono_literals;

// Returns the names in their stored order, so a comparison also checks the order. A value that is
// not an object gives an empty list.
std::vector<std::string> keys(const JS& v) {
  std::vector<std::string> out;
  if (const auto* o = v.object())
    for (const auto& [k, _] : *o) out.push_back(k);
  return out;
}

TEST(CoreStatus, KeysInOrderAndAbsentServices) {
  // Most services do not exist yet at this point, so the status has to supply a plain default for
  // each of them.
  auto core = Core::create("test", false, false);
  JS s = core->statusJSON();
  EXPECT_EQ(keys(s),
            (std::vector<std::string>{"dir", "serato", "smcPad", "pads", "padRoles", "padColors",
                                      "iphone", "devices", "sampler", "mapping", "decks",
                                      "numDecks", "presets", "engine"}));
  EXPECT_EQ(*s["dir"], JS(Core::projectDir()));
  EXPECT_FALSE(Core::projectDir().empty());
  // Nothing started: no host, no cable link, no Wi-Fi, no pad table.
  EXPECT_EQ(s["serato"]->text(),
            R"({"running":false,"paired":false,"otherRemotes":[],"audioStuck":false})");
  EXPECT_EQ(s["iphone"]->text(), R"({"cable":false,"midi":false,"wifi":[]})");
  EXPECT_EQ(s["mapping"]->text(),
            R"({"installed":false,"consent":false,"theirs":0,"conflicts":0})");
  EXPECT_EQ(s["devices"]->text(), "[]");
  EXPECT_EQ(s["padColors"]->text(), "null");
  EXPECT_EQ(s["smcPad"]->text(), "false");
  EXPECT_EQ(s["sampler"]->text(), R"({"b":0,"lv":[1,1,1,1,1,1,1,1],"mu":[0,0,0,0,0,0,0,0],)"
                                  R"("lp":[0,0,0,0,0,0,0,0],"pm":[0,0,0,0,0,0,0,0]})");
  EXPECT_EQ(s["numDecks"]->text(), "2");
  EXPECT_EQ(s["presets"]->text(), "0");
  // All four decks are listed even though numDecks says 2. Here ASSERT stops the test before at(0)
  // could throw on an empty list.
  ASSERT_EQ(s["decks"]->array()->size(), 4u);
  EXPECT_EQ(s["decks"]->array()->at(0).text(),
            R"({"title":"","artist":"","bpm":0,"waveform":false,"fa":null})");
  EXPECT_EQ(keys(*s["engine"]), (std::vector<std::string>{"bridge", "link", "media", "core"}));
  // Every engine part reports the same "now" as the core part, and only the core part is marked as
  // available.
  for (const auto& name : keys(*s["engine"])) {
    const JS& e = *(*s["engine"])[name];
    EXPECT_EQ(keys(e), (std::vector<std::string>{"now", "available", "fellBack"}));
    EXPECT_EQ(e["now"]->text(), (*(*s["engine"])["core"])["now"]->text());
    EXPECT_EQ(*e["available"], JS(name == "core"));
    EXPECT_EQ(*e["fellBack"], JS(false));
  }
}

TEST(CoreStatus, ReadsTheStateAtEachCall) {
  auto core = Core::create("test", false, false);
  // The host is made by hand and not started; its wasRunning flag is what the status shows as
  // running.
  core->host = std::make_shared<SeratoHost>(*core);
  core->host->wasRunning = true;
  core->serato->paired = true;
  core->otherRemotes = {"Other"};
  core->audioStuck = true;
  core->cableSeen = true;
  core->numDecks = 4;
  // Only the number of presets reaches the status, so null values are enough here.
  core->presets = {{"/a", JS()}, {"/b", JS()}, {"/c", JS()}};
  // The pad given as an object comes out with sorted keys, {"a":2,"b":1}, while the roles set next
  // keep their given order, Z before A.
  core->ctl->pads = {JS("Launchpad"), parseJs(R"({"b":1,"a":2})")};
  core->ctl->roles = parseJs(R"({"Z":"deck2","A":"screen"})");
  core->sampler->b = 2;
  core->decks[1]->title = "T";
  core->decks[1]->artist = "Ä";
  core->decks[1]->bpm = 123.5;
  core->decks[1]->fxAssign = std::vector<double>{1, 0, 0, 0, 0, 0, 1};
  core->wifi = std::make_shared<Wifi>();
  core->wifi->addressesState = {"10.0.0.5"};
  // The device's keys arrive mixed up and come out as id, name, conn, then the others in ascending
  // order: a, x.
  core->wifi->devicesState = {parseJs(R"({"x":1,"conn":true,"id":"d1","a":0,"name":"P"})")};

  JS s = core->statusJSON();
  EXPECT_EQ(s["serato"]->text(),
            R"({"running":true,"paired":true,"otherRemotes":["Other"],"audioStuck":true})");
  EXPECT_EQ(s["smcPad"]->text(), "true");
  EXPECT_EQ(s["pads"]->text(), R"(["Launchpad",{"a":2,"b":1}])");
  EXPECT_EQ(s["padRoles"]->text(), R"({"Z":"deck2","A":"screen"})");
  EXPECT_EQ(s["iphone"]->text(), R"({"cable":true,"midi":false,"wifi":["10.0.0.5"]})");
  EXPECT_EQ(s["devices"]->text(), R"([{"id":"d1","name":"P","conn":true,"a":0,"x":1}])");
  EXPECT_EQ(*s["devices"], core->devicesJS());
  EXPECT_EQ((*s["sampler"])["b"]->text(), "2");
  // No consent was set in this test: it comes from the new host's default, whereas a core without
  // a host reports false.
  EXPECT_EQ(s["mapping"]->text(), R"({"installed":false,"consent":true,"theirs":0,"conflicts":0})");
  EXPECT_EQ(s["decks"]->array()->at(1).text(),
            R"({"title":"T","artist":"Ä","bpm":123.5,"waveform":false,"fa":[1,0,0,0,0,0,1]})");
  EXPECT_EQ(s["numDecks"]->text(), "4");
  EXPECT_EQ(s["presets"]->text(), "3");

  // The same core must show the change at once, which would fail if the status were kept from the
  // first call.
  core->serato->paired = false;
  EXPECT_EQ((*core->statusJSON()["serato"])["paired"]->text(), "false");
}

TEST(CoreStatus, PadColors) {
  struct Case {
    std::string table, colors;
  };
  // The table's own c passes through unchanged, whatever its type. Each entry of D gives its c:
  // [[4]] as it is, an empty list for an entry without c or one that is no object, and null where
  // c is null. A D that is not an array gives an empty list.
  const std::vector<Case> cases = {
      {R"({})", R"({"c":null,"D":[]})"},
      {R"({"c":[[1,2,3]],"D":[{"c":[[4]]},{},5,{"c":null}]})",
       R"({"c":[[1,2,3]],"D":[[[4]],[],[],null]})"},
      {R"({"c":7,"D":{"c":1}})", R"({"c":7,"D":[]})"},
  };
  for (const auto& c : cases) {
    auto core = Core::create("test", false, false);
    // Sets the last table directly, without going through the sender and stamp rules.
    core->smc.last = parseJs(c.table);
    EXPECT_EQ(core->statusJSON()["padColors"]->text(), c.colors) << c.table;
  }
}

// The route writes the reply straight from the state; its bytes must be those of the value.
TEST(CoreStatus, WrittenTextIsTheValuesText) {
  // JSON has no form for NaN or infinity, so both writers must settle on the same substitute.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Mixes what a writer must escape (quotes, backslash, control bytes) with valid UTF-8 and with
  // broken UTF-8: a lone 0xFF, a lead byte followed by a bracket and a three-byte character cut
  // short. The zero byte is added as a separate string because a literal converted to std::string
  // would end at it.
  const std::string odd = std::string("a\"b\\c\n\t\x01\x1f/\x7f é \xff\xc3(\xe2\x82 \xf0\x9f\x8e\xb5 ") +
                          std::string(1, '\0') + "end";
  struct Case {
    const char* name;
    std::function<void(Core&)> set;
  };
  const std::vector<Case> cases = {
      {"fresh", [](Core&) {}},
      {"odd texts",
       [&](Core& c) {
         c.decks[0]->title = odd;
         c.decks[3]->artist = "\"quoted\" \\ \x80\xbf";
         c.otherRemotes = {odd, "", "Ä"};
         c.presets = {{odd, JS()}};
       }},
      {"odd numbers",
       [&](Core& c) {
         c.decks[0]->bpm = nan;
         c.decks[1]->bpm = -inf;
         // Negative zero and, below, 1e21 are numbers where two formatters easily differ: one may
         // keep the sign, or switch to an exponent, where the other does not.
         c.decks[2]->bpm = -0.0;
         c.decks[3]->bpm = 1e21;
         // Covers values with no JSON form, a tiny exponent and a whole number above 2^53, which a
         // double cannot hold exactly.
         c.decks[1]->fxAssign = std::vector<double>{nan, inf, 0.1, -1e-7, 123456789012345678.0};
         // An empty assignment is not the same as none: the field holds a list without items here,
         // where a fresh deck reports null.
         c.decks[2]->fxAssign = std::vector<double>{};
         c.sampler->lv = {nan, 0.5, 1, 1.0 / 3};
         c.sampler->mu = {};
         c.sampler->b = 3;
         c.numDecks = 4;
       }},
      {"decks loaded",
       [](Core& c) {
         // A waveform object with no data is attached to every deck, so the waveform field is
         // written for a deck that has one.
         for (int d = 0; d < DECKS; ++d) {
           c.decks[d]->title = "Track " + std::to_string(d);
           c.decks[d]->artist = "Артист";
           c.decks[d]->bpm = 120 + d * 0.25;
           c.decks[d]->wf = std::make_shared<Wave>();
           c.decks[d]->fxAssign = std::vector<double>{1, 0, 0, 0, 0, 0, 1};
         }
       }},
      {"services and tables",
       [&](Core& c) {
         c.host = std::make_shared<SeratoHost>(c);
         c.host->wasRunning = true;
         c.host->consent = true;
         c.host->mapInfo.theirs = 7;
         c.host->mapInfo.conflicts = -2;
         c.serato->paired = true;
         c.audioStuck = true;
         c.cableSeen = true;
         // The unsorted object sits inside an array and holds another one, so sorting has to work
         // at every depth in both writers.
         c.ctl->pads = {JS("Launchpad"), parseJs(R"({"b":1,"a":[2,{"z":null,"y":"\u0001"}]})"),
                        JS(odd)};
         c.ctl->roles = parseJs(R"({"Z":"deck2","A":"screen","":"deck1"})");
         c.smc.last = parseJs(R"({"c":[[1,2,3]],"D":[{"c":[[4]]},{},5,{"c":null}]})");
         c.wifi = std::make_shared<Wifi>();
         c.wifi->addressesState = {"10.0.0.5", odd};
         // The second device lacks conn and the other optional keys, so both writers must skip
         // what is missing in the same way.
         c.wifi->devicesState = {parseJs(R"({"x":1,"conn":true,"id":"d1","a":0,"name":"P"})"),
                                 parseJs(R"({"name":"\"N\"","id":"d2"})")};
       }},
      {"pad tables of other shapes",
       [](Core& c) {
         c.smc.last = parseJs(R"({"c":7,"D":{"c":1}})");
         c.ctl->roles = parseJs("[]");
         c.wifi = std::make_shared<Wifi>();
       }},
      {"pad table not an object", [](Core& c) { c.smc.last = parseJs("[1]"); }},
  };
  for (const auto& c : cases) {
    // Each case gets a core of its own, so the state set by one cannot leak into the next.
    auto core = Core::create("test", false, false);
    c.set(*core);
    // The expected text comes from statusJSON on the same core, so a field added to one writer and
    // not to the other fails here.
    EXPECT_EQ(core->statusText(), core->statusJSON().text()) << c.name;
  }
}

// What a route replied. The counter shows a missing or a repeated reply, which the status alone
// would hide.
struct Answer {
  int status = 0;
  std::optional<std::string> body;  // the bytes sent
  int calls = 0;
};

Answer ask(Core& core, const std::string& method, const std::string& path) {
  HttpReq req;
  req.method = method;
  req.path = path;
  req.headers["host"] = "127.0.0.1:47403";
  Answer a;
  // The callback holds a reference to the local answer, so it must run before route() returns; a
  // later reply would write to a dead object.
  core.route(req, [&a](int status, std::optional<HttpBody> body) {
    a.status = status;
    if (body) a.body = body->text();
    ++a.calls;
  });
  return a;
}

TEST(CoreRoutes, AnswersOfTheServicesThisBuildHas) {
  auto core = Core::create("test", false, false);
  // Fills only the third deck, so the /presets reply shows that the decks are listed by index,
  // with empty texts for the others.
  core->decks[2]->file = "/m/x.mp3";
  core->decks[2]->tagKey = "Am";
  struct Case {
    std::string method, path;
    int status;
    std::string body;  // empty: no body
  };
  // Method and path must match exactly: "get" in lower case, a trailing slash or the wrong method
  // gives 404, not a separate status. The POST to /engine has no body and is answered with 400.
  // The first row takes its text from the live core, so no row may change the status before that
  // request is made.
  const std::vector<Case> cases = {
      {"GET", "/status", 200, core->statusJSON().text()},
      {"POST", "/status", 404, ""},
      {"get", "/status", 404, ""},
      {"GET", "/status/", 404, ""},
      {"POST", "/engine", 400, ""},
      {"GET", "/eq", 200, "null"},
      {"POST", "/eq/learn", 200, R"({"ok":true})"},
      {"POST", "/eq/forget", 200, R"({"ok":true})"},
      {"GET", "/eq/learn", 404, ""},
      {"GET", "/presets", 200,
       R"({"presets":[],"decks":[{"file":"","title":"","artist":"","key":""},)"
       R"({"file":"","title":"","artist":"","key":""},)"
       R"({"file":"/m/x.mp3","title":"","artist":"","key":"Am"},)"
       R"({"file":"","title":"","artist":"","key":""}]})"},
      {"GET", "/nowhere", 404, ""},
  };
  for (const auto& c : cases) {
    Answer a = ask(*core, c.method, c.path);
    EXPECT_EQ(a.calls, 1) << c.method << " " << c.path;
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.body.value_or(""), c.body) << c.method << " " << c.path;
  }
}

TEST(CoreRoutes, TableOrderAndDevelopmentRows) {
  auto core = Core::create("test", false, false);
  std::vector<std::string> rows;
  std::vector<std::string> dev;
  // Walks the table in its own order, so both the first and last rows and the order of the
  // development paths are fixed by this test.
  for (const auto& r : core->routes()) {
    rows.push_back(r.method + " " + r.path);
    if (r.dev) dev.push_back(r.path);
  }
  // A route added or removed changes this count, and a new last row also breaks the check on "GET
  // /status".
  EXPECT_EQ(rows.size(), 29u);
  EXPECT_EQ(rows.front(), "GET /devices");
  EXPECT_EQ(rows.back(), "GET /status");
  EXPECT_EQ(dev, (std::vector<std::string>{"/aci", "/midi", "/feed", "/phoneknob", "/libstate",
                                           "/sortset", "/seek", "/seq", "/phone"}));
}

TEST(CorePulse, MarksEveryDeckEachSecond) {
  // Declared before the core, so the clock that drives the core's timer is also destroyed after
  // it.
  VirtualClock clock;
  auto core = Core::create("test", false, false);
  for (int d = 0; d < DECKS; ++d) EXPECT_FALSE(core->phone->isDirty(d));
  // One millisecond short of the period, so nothing may be marked yet; the next step lands exactly
  // on one second.
  clock.advance(999ms);
  for (int d = 0; d < DECKS; ++d) EXPECT_FALSE(core->phone->isDirty(d));
  clock.advance(1ms);
  for (int d = 0; d < DECKS; ++d) {
    EXPECT_TRUE(core->phone->isDirty(d));
    // Clears the mark, so that the last check can pass only through a second pulse.
    core->phone->clean(d);
  }
  clock.advance(1s);
  for (int d = 0; d < DECKS; ++d) EXPECT_TRUE(core->phone->isDirty(d));
}

TEST(Core, DefaultsBeforeStartIO) {
  // The third argument is what shows up as logMode; the other tests here pass false.
  auto core = Core::create("test", false, true);
  EXPECT_TRUE(core->logMode);
  EXPECT_FALSE(core->fourDeckHw());
  EXPECT_FALSE(core->fxOnHardware());
  EXPECT_FALSE(core->hwMixer());
  // Each of these stays null until something starts it, so code that runs earlier has to test the
  // pointer first.
  EXPECT_FALSE(core->wifi || core->http || core->host || core->lib || core->usb || core->eqWatch ||
               core->dvs || core->jogWatch || core->hwTimer);
  EXPECT_EQ(core->decks.size(), static_cast<size_t>(DECKS));
  EXPECT_EQ(core->serato->port(), 0);
  // Stops here if media is missing, since the next line dereferences it.
  ASSERT_TRUE(core->media);
  EXPECT_EQ(core->media->label(), "media");
}

}  // namespace
}  // namespace marovek

/*
 * Runs a Model against a scripted HTTP core: a test gives a path its answer, starts a request and
 * runs the main queue until the model reports back. It then compares the model's state with the
 * answer, and the core's log of request lines with what should have been sent. Replies arrive
 * through the main queue, so checks made before settling would read the old state. The timing
 * tests install a VirtualClock, move it by hand, and let the model end before they uninstall it.
 */
#include "tools/app/Model.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "platform/Queue.h"
#include "tests/tools/app/FakeCore.h"
#include "platform/Socket.h"
#include "platform/VirtualClock.h"

namespace marovek::app {
namespace {

using namespace std::chrono_literals;

// Decodes and gives Level::ok, since Serato is paired and the iPhone's MIDI is on. It leaves out
// `devices`, `otherRemotes` and `audioStuck`, so the decoder has to accept a status without them.
const char* const STATUS = R"({"dir":"/r","serato":{"running":true,"paired":true},
  "iphone":{"cable":false,"midi":true,"wifi":[]},"mapping":{"installed":true},
  "decks":[],"presets":0})";

// Gives up after 10 s with false. Callers assert the result, because the checks that follow mean
// nothing until the reply is in.
bool settle(const std::function<bool()>& done) { return Queue::runMainUntil(done, 10s); }

TEST(Model, RefreshReachabilityPresetsAndLevel) {
  FakeCore core;
  Model model{HttpClient(core.port)};
  std::vector<std::string> heard;
  model.changed = [&](std::string_view p) { heard.emplace_back(p); };
  bool done = false;

  // Nothing answers yet: the first poll leaves the status absent.
  core.route("/status", 0, "");
  model.refresh([&] { done = true; });
  ASSERT_TRUE(settle([&] { return done; }));
  EXPECT_FALSE(model.status());
  EXPECT_FALSE(model.reachable());
  EXPECT_EQ(model.level(), Level::bad);

  core.route("/status", 200, STATUS);
  core.route("/presets", 200, R"({"presets":[],"decks":[]})");
  // All the polls share this flag: left true, it would end the next wait at once and the checks
  // would read the previous poll.
  done = false;
  model.refresh([&] { done = true; });
  ASSERT_TRUE(settle([&] { return done; }));
  EXPECT_TRUE(model.reachable());
  EXPECT_EQ(model.level(), Level::ok);
  EXPECT_EQ(core.count("GET /presets"), 0u);  // only while the main window is open

  // A body that fails to decode counts as unreachable; the good status stays.
  core.route("/status", 200, R"({"dir":"/r"})");
  done = false;
  model.refresh([&] { done = true; });
  ASSERT_TRUE(settle([&] { return done; }));
  EXPECT_FALSE(model.reachable());
  ASSERT_TRUE(model.status());
  // The kept status by itself would give ok, so being unreachable outranks it.
  EXPECT_EQ(model.level(), Level::bad);

  // Opening the window refreshes at once and fetches the presets.
  core.route("/status", 200, STATUS);
  model.setWindowOpen(true);
  ASSERT_TRUE(settle([&] { return model.presetList().has_value(); }));
  core.route("/presets", 500, "{}");
  done = false;
  model.refresh([&] { done = true; });
  ASSERT_TRUE(settle([&] { return done; }));
  // A failed preset fetch drops the list, while a failed status poll keeps the last good status.
  EXPECT_FALSE(model.presetList());
  // Closing the window freezes the preset list.
  core.route("/presets", 200, R"({"presets":[],"decks":[]})");
  model.setWindowOpen(false);
  done = false;
  model.refresh([&] { done = true; });
  ASSERT_TRUE(settle([&] { return done; }));
  // The route answers well again, so the list staying absent shows that nothing fetched it.
  EXPECT_FALSE(model.presetList());
  EXPECT_FALSE(heard.empty());
  EXPECT_EQ(heard.front(), "reachable");
}

// The preset list is shared, not copied: a holder's list never changes under it, a reply
// equal to the last one keeps the list held, and another reply gives a new one.
TEST(Model, PresetListIsSharedAndKeptWhenUnchanged) {
  FakeCore core;
  Model model{HttpClient(core.port)};
  core.route("/status", 200, STATUS);
  const char* one = R"({"presets":[{"file":"/a","k":[1],"c":0,"key":"","n":null}],"decks":[]})";
  core.route("/presets", 200, one);
  // Opening the window refreshes by itself; that refresh ends before the polls below, so no
  // fetch of it lands between them.
  bool opened = false;
  model.changed = [&](std::string_view p) {
    opened = opened || p == "presetList" || (p == "reachable" && !model.reachable());
  };
  model.setWindowOpen(true);
  ASSERT_TRUE(settle([&] { return opened; }));
  model.changed = nullptr;
  auto poll = [&] {
    bool done = false;
    model.refresh([&] { done = true; });
    ASSERT_TRUE(settle([&] { return done; }));
  };
  poll();
  auto held = model.sharedPresetList();
  ASSERT_TRUE(held && *held);
  EXPECT_EQ(&model.presetList(), held.get());
  poll();
  EXPECT_EQ(model.sharedPresetList(), held);  // equal reply: the same list
  core.route("/presets", 200, R"({"presets":[],"decks":[]})");
  poll();
  // `held` keeps the old object alive, so its address cannot be reused and unequal pointers do
  // mean a new object.
  EXPECT_NE(model.sharedPresetList(), held);
  EXPECT_TRUE(model.presetList()->presets.empty());
  ASSERT_EQ((*held)->presets.size(), 1u);  // the holder's list as it was
  EXPECT_EQ((*held)->presets[0].file, "/a");
  core.route("/presets", 500, "{}");
  poll();
  EXPECT_FALSE(model.presetList());
  // After a failure the pointer still leads to an optional, now empty, so a holder can dereference
  // it before testing for a list.
  EXPECT_FALSE(*model.sharedPresetList());
}

// A core that answers too late for the status time-out, or with bytes that are no HTTP
// reply, reads as unreachable; the last good status stays.
TEST(Model, SlowOrGarbledCoreIsUnreachable) {
  FakeCore core;
  Model model{HttpClient(core.port)};
  FakeCore::Answer slow{200, STATUS}, junk{200, STATUS}, silent{200, STATUS};
  slow.delayMs = 1500;
  junk.junk = true;
  silent.silent = true;
  for (const auto& a : {slow, junk, silent}) {
    // Each pass starts from a good poll: it replaces the faulty route of the pass before and makes
    // the fall to unreachable visible.
    core.route("/status", 200, STATUS);
    bool done = false;
    model.refresh([&] { done = true; });
    ASSERT_TRUE(settle([&] { return done; }));
    ASSERT_TRUE(model.reachable());
    core.route("/status", a);
    done = false;
    model.refresh([&] { done = true; });
    ASSERT_TRUE(settle([&] { return done; }));
    EXPECT_FALSE(model.reachable()) << a.delayMs << a.junk << a.silent;
    EXPECT_TRUE(model.status());
  }
}

// Paired with either MIDI or a Wi-Fi address gives ok. Neither link, no pairing or a device with
// `requested` set gives wait; stuck audio or another remote gives bad, even with pairing and MIDI
// in place.
TEST(Model, LevelTable) {
  auto make = [](bool paired, bool midi, std::vector<std::string> wifi, bool requested,
                 std::optional<bool> stuck, std::vector<std::string> others) {
    Status s;
    s.serato.paired = paired;
    s.serato.audioStuck = stuck;
    s.serato.otherRemotes = others;
    s.iphone.midi = midi;
    s.iphone.wifi = wifi;
    s.devices = std::vector<Status::Device>{{"a", "b", true, true, true, requested}};
    return s;
  };
  FakeCore core;
  struct Row {
    Status s;
    Level want;
  };
  // An empty brace means an empty list in the third and last arguments, but an absent `audioStuck`
  // in the fifth.
  for (const Row& r : {Row{make(true, false, {}, false, {}, {}), Level::wait},
                       Row{make(true, true, {}, true, {}, {}), Level::wait},
                       Row{make(true, true, {}, false, true, {}), Level::bad},
                       Row{make(true, false, {"10.0.0.2"}, false, false, {}), Level::ok},
                       Row{make(true, true, {}, false, {}, {"x"}), Level::bad},
                       Row{make(false, true, {}, false, {}, {}), Level::wait}}) {
    // Through the wire, as the model sees it.
    JS::Array devs;
    for (const auto& d : *r.s.devices)
      devs.push_back(JS(JS::Object{{"id", JS(d.id)}, {"name", JS(d.name)}, {"trusted", true},
                                   {"online", true}, {"asked", true},
                                   {"requested", JS(*d.requested)}}));
    JS::Array others, wifi;
    for (const auto& o : *r.s.serato.otherRemotes) others.emplace_back(o);
    for (const auto& w : r.s.iphone.wifi) wifi.emplace_back(w);
    // `installed` is false in every row, so the row that wants ok also shows that a missing
    // mapping does not lower the level. An absent `audioStuck` keeps its key and is sent as a
    // default JS.
    JS body(JS::Object{
        {"dir", "/"},
        {"serato", JS(JS::Object{{"running", true}, {"paired", r.s.serato.paired},
                                 {"otherRemotes", JS(others)},
                                 {"audioStuck", r.s.serato.audioStuck ? JS(*r.s.serato.audioStuck) : JS()}})},
        {"iphone", JS(JS::Object{{"cable", false}, {"midi", r.s.iphone.midi}, {"wifi", JS(wifi)}})},
        {"mapping", JS(JS::Object{{"installed", false}})},
        {"devices", JS(devs)},
        {"decks", JS(JS::Array{})},
        {"presets", 0}});
    core.route("/status", 200, body.text());
    Model model{HttpClient(core.port)};
    bool done = false;
    model.refresh([&] { done = true; });
    ASSERT_TRUE(settle([&] { return done; }));
    ASSERT_TRUE(model.reachable()) << body.text();
    EXPECT_EQ(model.level(), r.want) << body.text();
  }
}

TEST(Model, PollPausesOnTheClock) {
  FakeCore core;
  core.route("/status", 200, STATUS);
  VirtualClock clock;
  Clock::install(&clock);
  {
    Model model{HttpClient(core.port)};
    int refreshes = 0;  // each refresh ends by setting `reachable`
    model.changed = [&](std::string_view p) { refreshes += p == "reachable"; };
    // Stops 1 ms short of the pause and runs the queue for 30 ms, giving an early poll time to
    // show; the last millisecond must then bring refresh `n`. With 5000 ms and 2, the count is
    // still 1 at 4999 ms and 2 at 5000 ms. The pause counts from the end of a refresh, so call
    // this right after one.
    auto pollsAfter = [&](std::chrono::milliseconds pause, int n) {
      clock.advance(pause - 1ms);
      Queue::runMainFor(30ms);
      EXPECT_EQ(refreshes, n - 1) << "polled before " << pause.count() << " ms";
      clock.advance(1ms);
      ASSERT_TRUE(settle([&] { return refreshes == n; })) << pause.count();
    };
    model.start();
    ASSERT_TRUE(settle([&] { return refreshes == 1; }));
    pollsAfter(5000ms, 2);
    // The pause is chosen when a refresh ends: the one already chosen stays 5 s.
    model.panelOpen = true;
    pollsAfter(5000ms, 3);
    // Refresh 3 ended with the panel open and so chose 1.5 s.
    pollsAfter(1500ms, 4);
    // Closing works the same way: refresh 4 already chose 1.5 s, so 5 s returns only after refresh
    // 5.
    model.panelOpen = false;
    pollsAfter(1500ms, 5);
    pollsAfter(5000ms, 6);
  }
  Queue::runMainFor(20ms);
  Clock::install(nullptr);
}

TEST(Model, RequestsAndTheirTexts) {
  FakeCore core;
  core.route("/status", 200, STATUS);
  core.route("/presets", 200, "{}");
  core.route("/detect", 200,
             R"({"top": [{"note": 4, "p": 0.5}, {"note": 4, "p": 0.7}, {"p": 0.9}, {"note": 2}]})");
  core.route("/key", 200, R"({"key": "Am"})");
  Model model{HttpClient(core.port)};
  bool saved = false, done = false;
  model.savePreset("/m/a b.mp3", {5, -3, 0}, 2, std::nullopt,
                   [&](bool ok, std::optional<std::string>) {
                     saved = ok;
                     done = true;
                   });
  ASSERT_TRUE(settle([&] { return done; }));
  EXPECT_TRUE(saved);
  // The notes go out in ascending order, not in the order given, and the absent fourth argument is
  // written as null.
  EXPECT_EQ(core.requests()[0], R"(POST /presets {"file":"/m/a b.mp3","k":[-3,0,5],"c":2,"n":null})");
  EXPECT_EQ(core.count("GET /status"), 1u);  // refreshed after a 200

  core.route("/presets", 400, "{}");
  done = false;
  model.savePreset("/x", {}, 0, 3, [&](bool ok, std::optional<std::string>) {
    saved = ok;
    done = true;
  });
  ASSERT_TRUE(settle([&] { return done; }));
  EXPECT_FALSE(saved);
  EXPECT_EQ(core.count("GET /status"), 1u);

  std::map<int64_t, double> detected{{9, 9}};
  done = false;
  model.detect("/Mü sic/é.mp3", 3, "bass", [&](auto m) {
    detected = m;
    done = true;
  });
  ASSERT_TRUE(settle([&] { return done; }));
  // The two entries for note 4 merge into 0.7, which is both the later and the larger value. The
  // entry without a note is dropped, and note 2 without a `p` counts as 0.
  EXPECT_EQ(detected, (std::map<int64_t, double>{{4, 0.7}, {2, 0}}));
  // The path is escaped byte by byte in UTF-8, so ü becomes %C3%BC; the slash, space and dot are
  // escaped too.
  EXPECT_EQ(core.requests().back(),
            "GET /detect?file=%2FM%C3%BC%20sic%2F%C3%A9%2Emp3&cue=3&focus=bass");
  EXPECT_TRUE(Model::detectResult(R"({"top": [{"note": 1}, 5]})").empty());

  std::string key;
  done = false;
  model.trackKey("/a", [&](std::string k) {
    key = k;
    done = true;
  });
  ASSERT_TRUE(settle([&] { return done; }));
  EXPECT_EQ(key, "Am");

  // Sent raw, the `&id=` in this id would begin a second query parameter.
  model.device("connect", "a&id=b+c?d");
  model.setPadRole("Pad 1", "deck2");
  model.allowMapping();
  // One status request came from the good save and one from each of these three calls; `detect`
  // and `trackKey` add none.
  ASSERT_TRUE(settle([&] { return core.count("GET /status") == 4; }));
  auto reqs = core.requests();
  for (const char* want : {"POST /devices/connect?id=a%26id%3Db%2Bc%3Fd",
                           "POST /controllers/role?name=Pad%201&role=deck2",
                           "POST /mapping/allow"})
    EXPECT_NE(std::find(reqs.begin(), reqs.end(), want), reqs.end()) << want;
}

TEST(Model, HistoryReplies) {
  FakeCore core;
  const std::string row =
      R"({"Time":"21:04:05","Deck":"1","Artist":"A","Title":"T","BPM":"124","Track BPM":"124",)"
      R"("Key":"8A","File":"/m/a.mp3"})";
  core.route("/history", 200, R"({"dir":"/h","days":["2026-12-14","2026-12-13"],"today":"2026-12-14"})");
  Model model{HttpClient(core.port)};
  std::optional<Model::HistoryDays> days;
  bool done = false;
  model.historyDays([&](auto d) {
    days = d;
    done = true;
  });
  ASSERT_TRUE(settle([&] { return done; }));
  EXPECT_EQ(days, (Model::HistoryDays{"/h", {"2026-12-14", "2026-12-13"}, "2026-12-14"}));

  for (auto [body, rows] : {std::pair{R"({"tracks":[)" + row + "," + row + "]}", 2u},
                            // one row without a column empties the whole list
                            {R"({"tracks":[)" + row + R"(,{"Time":"1"}]})", 0u},
                            {std::string("{}"), 0u}}) {
    core.route("/history", 200, body);
    std::vector<Model::HistoryTrack> tracks{{}};
    done = false;
    model.history("2026-12-14", [&](auto t) {
      tracks = t;
      done = true;
    });
    ASSERT_TRUE(settle([&] { return done; }));
    ASSERT_EQ(tracks.size(), rows) << body;
    if (rows) {
      // The id is time and file joined, so the two equal rows of the first case share one, and
      // both are kept.
      EXPECT_EQ(tracks[0].id(), "21:04:05/m/a.mp3");
    }
  }
  EXPECT_EQ(core.requests().back(), "GET /history?day=2026-12-14");
}

TEST(Model, HistoryCrateMessages) {
  const std::string C = "2026-12-14";
  struct Case {
    std::optional<std::string> body;
    std::string want;
  };
  // An object that names no crate means the crate failed, with a text of its own for the error
  // `empty`. A reply that is no object, no JSON or missing counts as no answer. An absent `tracks`
  // reads as 0 and an absent `restart` as false.
  for (const Case& c : std::vector<Case>{
           {R"({"crate": "2026-12-14", "tracks": 12, "restart": true})",
            "Crate \u201cMAROVEK History / " + C + "\u201d \u2014 12 tracks. Restart Serato to see it."},
           {R"({"crate": "2026-12-14", "tracks": 1, "restart": false})",
            "Crate \u201cMAROVEK History / " + C + "\u201d \u2014 1 tracks."},
           {R"({"crate": "2026-12-14"})",
            "Crate \u201cMAROVEK History / " + C + "\u201d \u2014 0 tracks."},
           {R"({"error": "empty"})", "Nothing to add."},
           {R"({"error": "other"})", "Couldn't create the crate."},
           {"{}", "Couldn't create the crate."},
           {"[]", "The helper didn't answer."},
           {"junk", "The helper didn't answer."},
           {std::nullopt, "The helper didn't answer."}})
    EXPECT_EQ(Model::crateMessage(c.body), c.want) << c.body.value_or("(none)");
}

TEST(Model, BusyClearsFourSecondsAfterEachAction) {
  VirtualClock clock;
  Clock::install(&clock);
  {
    int restarts = 0, midis = 0;
    Model model{HttpClient(1), Model::Actions{[&] { ++restarts; }, [&] { ++midis; }}};
    model.restartHelper();
    EXPECT_EQ(model.busy(), "Restarting helper\u2026");
    clock.advance(3s);
    model.enableIPhoneMIDI();
    EXPECT_EQ(model.busy(), "Enabling iPhone MIDI (~20 s)\u2026");
    // This is 3.999 s after the first action but only 0.999 s after the second, whose own clear
    // falls due at 7 s.
    clock.advance(999ms);
    EXPECT_TRUE(model.busy());
    clock.advance(1ms);  // the first action's clear takes the second's text
    EXPECT_FALSE(model.busy());
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(midis, 1);
  }
  Clock::install(nullptr);
}

}  // namespace
}  // namespace marovek::app

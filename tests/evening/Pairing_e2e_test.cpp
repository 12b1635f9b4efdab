// A phone's first evening: it finds the Mac by Bonjour, asks to pair and is allowed the way the
// helper's Allow does it, comes back as a trusted phone proving its key, sees Serato's decks,
// loads a track through the Bridge and gets its colour waveform, cues and loops.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/evening/Evening.h"
#include "tests/peers/fake_phone/LinkBrowser.h"
#include "tests/peers/fake_phone/UdpPhone.h"
#include "tools/core/host/Mapping.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;
using fake::LinkPhone;

std::string hostName() {
  char h[256] = {};
  ::gethostname(h, sizeof h - 1);
  return h;
}

// Whether a GET /status body lists the device `id` as asking to connect and not yet trusted.
bool asking(const std::string& statusBody, const std::string& id) {
  const auto status = JS::parse(statusBody);
  const JS* devices = status ? (*status)["devices"] : nullptr;
  if (!devices || !devices->array()) return false;
  for (const JS& d : *devices->array())
    if (jsStr(d["id"]) == id)
      return d["requested"] && d["requested"]->boolean() == true && d["trusted"] &&
             d["trusted"]->boolean() == false;
  return false;
}

TEST(EveningPairing, PairReconnectSeeTheDecksAndLoadATrack) {
  Evening e;
  ASSERT_NO_FATAL_FAILURE(e.start("", {}, false));

  // The phone browses for the Mac and resolves its announcement.
  const std::string name = "MAROVEK Remote \xC2\xB7 " + hostName();
  auto found = fake::LinkBrowser::find(name, 60s);
  ASSERT_TRUE(found) << name << "\n" << e.why();
  EXPECT_EQ(found->port, 47401);
  EXPECT_EQ(found->txt, std::vector<std::string>{"udp=47400"});

  // First time: it asks; the user allows it in the helper's menu (the core's route).
  ASSERT_TRUE(e.phone.connect("127.0.0.1", found->port, 30s));
  ASSERT_TRUE(e.phone.hello("ph-new", "Anna's iPhone"));
  auto wait = e.phone.readPairing(LinkPhone::STATUS, 20s);
  ASSERT_TRUE(wait) << e.why();
  EXPECT_EQ(jsStr((*wait)["s"]), "wait");
  ASSERT_TRUE(e.phone.send(LinkPhone::REQUEST));
  // The helper shows Allow once the core lists the phone as asking, as its status poll reads it.
  std::string status;
  ASSERT_TRUE(
      waitUntil([&] { return asking(status = api("GET", "/status").second, "ph-new"); }, 30s))
      << status << "\n"
      << e.why();
  EXPECT_EQ(api("POST", "/devices/connect?id=ph-new"),
            std::make_pair(200, std::string(R"({"ok":true})")))
      << e.why();
  auto ok = e.phone.readPairing(LinkPhone::STATUS, 20s);
  ASSERT_TRUE(ok) << e.why();
  ASSERT_EQ(jsStr((*ok)["s"]), "ok");
  const std::string key = jsStr((*ok)["k"]);
  ASSERT_EQ(key.size(), 64u);

  // Later: a new connection, trusted, proving the key it was given.
  e.phone.close();
  ASSERT_TRUE(e.connectPhone("ph-new", key)) << e.why();
  EXPECT_TRUE(e.core.waitFor("Wi-Fi: «Anna's iPhone» — доверенное, работает", 20s)) << e.why();

  // Serato's deck 1 as its session reports it reaches the phone.
  e.serato.send(OSCMessage("/Status/ACI/bpm", {int32_t{0}, int32_t{0}, int32_t{0}, 124.5f}));
  auto deck1 = [&](const std::function<bool(const JS&)>& pred) {
    return e.until([&] {
      for (const JS& d : e.deckStates())
        if (jsNumOpt(d["d"]).value_or(-1) == 0 && pred(d)) return true;
      return false;
    });
  };
  EXPECT_TRUE(deck1([](const JS& d) { return jsNumOpt(d["bpm"]).value_or(0) == 124.5; })) << e.why();

  // The phone loads a track onto deck 1: its pad's note reaches Serato through the Bridge.
  fake::UdpPhone udp(e.token);
  const int deckNote = 0x90 + Mapping::DECK_CHANNELS[0] - 1;
  ASSERT_TRUE(e.until(
      [&] {
        udp.midi(1, static_cast<uint8_t>(deckNote), Mapping::N::loadTrack, 127);
        for (const JS& ev : e.sim.events)
          if (jsStr(ev["event"]) == "midi" && ev["bytes"]->text() ==
                                                  JS(JS::Array{deckNote, Mapping::N::loadTrack, 127}).text())
            return true;
        return false;
      },
      30s))
      << e.why();
  udp.midi(2, static_cast<uint8_t>(deckNote), Mapping::N::loadTrack, 0);

  // Serato loads it and says so; the core reads the file's tags and makes its waveform.
  const std::string track = e.home() + "/Music/tone.mp3";
  std::filesystem::create_directories(e.home() + "/Music");
  std::filesystem::copy_file(MEDIA_FIXTURES "/tone.mp3", track);
  e.serato.send(OSCMessage("/Status/Deck/Song/Title", {int32_t{0}, std::string("Tone")}));
  e.serato.send(OSCMessage("/Status/Deck/Song/Artist", {int32_t{0}, std::string("Sine")}));
  e.serato.send(OSCMessage("/Status/Deck/Song/Filepath", {int32_t{0}, track}));
  e.serato.send(OSCMessage("/Status/Deck/Song/Valid", {int32_t{0}, int32_t{1}}));
  // Serato shows the file's hot cues 1 and 4 as set.
  for (int32_t slot : {0, 3})
    e.serato.send(OSCMessage("/Status/ACI/cue_point_set", {int32_t{0}, int32_t{0}, slot, 1.0f}));
  // Cue 1 at 1.5 s and cue 4 at 30 s, the loop "Intro" 4–8 s, and a waveform named.
  std::optional<JS> loaded;
  ASSERT_TRUE(deck1([&](const JS& d) {
    if (jsStr(d["t"]) != "Tone" || jsNumOpt(d["wf"]).value_or(-1) < 0 || !d["loops"] ||
        d["loops"]->array()->empty() || d["cp"]->text().starts_with("[null"))
      return false;
    loaded = d;
    return true;
  })) << e.why();
  EXPECT_EQ(jsStr((*loaded)["a"]), "Sine");
  EXPECT_EQ((*loaded)["cp"]->text(), "[1.5,null,null,30,null,null,null,null]");
  EXPECT_EQ((*loaded)["loops"]->text(), R"([{"i":0,"n":"Intro","s":4,"e":8}])");
  EXPECT_EQ((*loaded)["key"]->text(), R"("Am")");
  // The colour waveform of deck 1, under the id the deck state names.
  const int wf = static_cast<int>(jsNum((*loaded)["wf"]));
  ASSERT_TRUE(e.until([&] {
    for (const auto& m : e.ofKind(0x02))
      if (m.size() > 7 && m[4] == 0 && ((m[5] & 0x7F) << 7 | (m[6] & 0x7F)) == (wf & 0x3FFF)) return true;
    return false;
  })) << e.why();
}

}  // namespace
}  // namespace marovek::test

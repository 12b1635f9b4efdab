// The JACK server going and coming under the whole system, as a user's does: started after the
// programs, and stopped and started again while they run (a JACK control panel changing the
// buffer size, a PipeWire restart). Everything that rides on it comes back by itself within
// seconds of the server's start: the phone on the cable is adopted and answered, a phone's pad
// reaches Serato's MIDI input through the Bridge, a mixer's EQ knob reaches the core, and the
// jog listener is on the server again.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "shared/Base64.h"
#include "tests/TestJack.h"
#include "tests/evening/Evening.h"
#include "tests/evening/Lists.h"
#include "tests/peers/fake_phone/UdpPhone.h"
#include "tests/tools/core/usb/FakePhone.h"
#include "tools/core/host/Mapping.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The library messages the cable phone got from `from` on.
std::vector<JS> libraryOnCable(FakePhone& cable, size_t from) {
  std::vector<JS> out;
  const auto frames = cable.now();
  for (size_t i = from; i < frames.size(); ++i) {
    const Bytes& f = frames[i];
    if (f.size() < 6 || f[1] != 0x7D || f[2] != 'K' || f[3] != 'Q' || f[4] != 0x07) continue;
    auto text = Base64::decode(std::string(f.begin() + 5, f.end() - 1));
    if (auto js = text ? JS::parse(*text) : std::nullopt) out.push_back(std::move(*js));
  }
  return out;
}

// How often the simulator read this note-on, from event `from` on.
size_t heard(SeratoSim& sim, int status, int note, size_t from) {
  sim.pump();
  size_t n = 0;
  for (size_t i = from; i < sim.events.size(); ++i) {
    const JS& e = sim.events[i];
    const JS* b = e["bytes"];
    if (jsStr(e["event"]) != "midi" || !b || !b->array() || b->array()->size() != 3) continue;
    const auto& v = *b->array();
    if (jsNum(v[0]) == status && jsNum(v[1]) == note && jsNum(v[2]) == 127) ++n;
  }
  return n;
}

class EveningJack : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.known()) << "the test's JACK server was not found";
    e.trust("ph-1", key);
  }

  // Within `limit` of the server's start: the Bridge's, EQ's and jog's ports are on the server,
  // the cable phone's library opening is answered over the cable, and a pad from the Wi-Fi
  // phone reaches Serato's MIDI input.
  void everythingRidesAgain(FakePhone& cable, fake::UdpPhone& udp, std::chrono::seconds limit,
                            uint8_t knob) {
    const auto end = Clock::now() + limit;
    auto left = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    };
    // `act` at most every `gap` while `done` does not hold.
    auto until = [&](auto done, auto act, std::chrono::milliseconds gap) {
      auto last = Clock::now() - gap;
      return e.until(
          [&] {
            if (done()) return true;
            if (Clock::now() - last >= gap) {
              last = Clock::now();
              act();
            }
            return false;
          },
          left());
    };
    std::set<std::string> ports;
    const std::vector<std::string> wanted = {"MAROVEK Bridge:MAROVEK WiFi", "MAROVEK EQ:~eq in",
                                             "MAROVEK Jog:~jog in", "MAROVEK Core:~phone in"};
    EXPECT_TRUE(until(
        [&] {
          for (const auto& w : wanted)
            if (!ports.count(w)) return false;
          return true;
        },
        [&] { ports = server.ports().value_or(std::set<std::string>{}); }, 250ms))
        << "ports: " << JS(JS::Array(ports.begin(), ports.end())).text() << e.why();

    // The phone on the cable opens its library, again now and then until the core has adopted
    // it (a phone gone and back is adopted at the core's next look).
    const size_t mark = cable.now().size();
    EXPECT_TRUE(until(
        [&] {
          for (const JS& m : libraryOnCable(cable, mark))
            if (is(m, "crate") && jsStr(m["name"]) == "Big") return true;
          return false;
        },
        [&] {
          (void)cable.play(framed({0x7D, 'K', 'Q', 0x25, 0x01}));
        },
        500ms))
        << e.why();

    // The mixer's high knob of deck 1, turned to `knob` again now and then, reaches the core's
    // EQ state.
    const std::string high = knob == 127 ? "1" : JS::number(knob / 127.0);
    EXPECT_TRUE(until(
        [&] {
          const auto eq = JS::parse(api("GET", "/eq").second);
          const JS* v = eq ? (*eq)["eq"] : nullptr;
          return v && v->text().starts_with("[[0.5,0.5," + high + "]");
        },
        [&] {
          (void)mixer.play({0xB0, 7, knob});
        },
        250ms))
        << api("GET", "/eq").second << e.why();

    // A pad, pressed again now and then, each press under a number of its own as a phone's are.
    const int deck1 = 0x90 + Mapping::DECK_CHANNELS[0] - 1;
    const size_t from = e.sim.events.size();
    EXPECT_TRUE(until([&] { return heard(e.sim, deck1, Mapping::N::cue, from) > 0; },
                      [&] { udp.midi(++seq, static_cast<uint8_t>(deck1), Mapping::N::cue, 127); },
                      100ms))
        << e.why();
  }

  // Each line said once by the core and once by the Bridge (which says its name before it), and
  // once more for each time the server crashed meanwhile and its keeper started it again (a
  // crash at the very end may not be told yet).
  void saidOnceEach(std::initializer_list<const char*> lines) {
    const size_t crashes = size_t(TestJack::crashes());
    for (const std::string line : lines) {
      const size_t bridge = e.logged("Wi-Fi мост: " + line), core = e.logged(line) - bridge;
      for (const size_t said : {core, bridge}) {
        EXPECT_GE(said, 1u) << line << e.why();
        EXPECT_LE(said, 1 + crashes) << line << e.why();
      }
    }
  }

  TestJack server;
  Evening e;
  FakePhone mixer{"DDJ-FLX4", "mixer"};  // a controller whose EQ knobs the core knows
  const std::string key = std::string(64, 'c');
  uint16_t seq = 0;
};

TEST_F(EveningJack, AServerStoppedAndStartedAgainUnderTheProgramsBringsEverythingBack) {
  ASSERT_NO_FATAL_FAILURE(e.start(lists({"Big"}, 60), {"db 202"}, false));
  ASSERT_TRUE(e.connectPhone("ph-1", key)) << e.why();
  fake::UdpPhone udp(e.token);
  FakePhone cable("iPhone", "phone on the cable");
  ASSERT_NO_FATAL_FAILURE(everythingRidesAgain(cable, udp, 60s, 127));

  ASSERT_TRUE(server.stop());
  // The app's status says the cable phone's MIDI is gone with the server.
  ASSERT_TRUE(e.until(
      [&] { return api("GET", "/status").second.find("\"midi\":false") != std::string::npos; },
      20s))
      << e.why();
  ASSERT_TRUE(server.start());
  ASSERT_NO_FATAL_FAILURE(everythingRidesAgain(cable, udp, 20s, 0));
  // The going and the coming are said once each by the core and by the Bridge.
  saidOnceEach({"JACK: сервер пропал", "JACK: сервер снова отвечает"});
}

TEST_F(EveningJack, ProgramsStartedBeforeTheServerJoinItWhenItStarts) {
  ASSERT_TRUE(server.stop());
  e.waitForMidi = false;
  ASSERT_NO_FATAL_FAILURE(e.start(lists({"Big"}, 60), {"db 202"}, false));
  ASSERT_TRUE(e.connectPhone("ph-1", key)) << e.why();
  fake::UdpPhone udp(e.token);
  FakePhone cable("iPhone", "phone on the cable");
  // Everything else runs meanwhile: the phone on the Wi-Fi sees its library.
  ASSERT_TRUE(e.openLibrary());
  ASSERT_TRUE(e.waitLib([](const JS& m) { return is(m, "crate") && jsStr(m["name"]) == "Big"; }))
      << e.why();
  ASSERT_TRUE(server.start());
  ASSERT_NO_FATAL_FAILURE(everythingRidesAgain(cable, udp, 20s, 127));
  saidOnceEach({"JACK: сервер не отвечает", "JACK: сервер ответил"});
}

}  // namespace
}  // namespace marovek::test

// The built MAROVEK Bridge with the test as its core (over the channel), as Serato (a JACK
// client on the Bridge's source) and as pad controllers (plain JACK clients named like them).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "tests/bridge/SeratoMidi.h"
#include "tests/link/LinkRun.h"
#include "tests/peers/fake_pads/PadDevice.h"

namespace marovek::bridge::test {
namespace {

using namespace std::chrono_literals;
using marovek::fake::PadDevice;
using marovek::test::LinkRun;
using marovek::test::TempDir;
using B = std::vector<uint8_t>;

const std::string PROGRAM = MAROVEK_BINARY_DIR "/bin/MAROVEK Bridge";
const B ACK = {0xF0, 0x00, 0x32, 0x01, 0x08, 0xF7};

// The SMC-PAD Pocket's colour message for one cell (its address and checksum).
B smc(int cell, int r, int g, int b) {
  int addr = 26 * cell + 837;
  int ck = ((247 - addr % 256 - addr / 256 - r - g - b) % 256 + 256) % 256;
  B m = {0xF0, 0x00, 0x32, 0x09, 0x59, 0x00, 0x00, 0x40, 0x02, static_cast<uint8_t>(addr % 128),
         static_cast<uint8_t>(addr / 128), 0x00, 0x00, 0x30, 0x00, 0x00, 0x00};
  // pack7 of [r, g, b, ck]
  uint32_t bits = static_cast<uint32_t>(r) | static_cast<uint32_t>(g) << 8 |
                  static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(ck) << 24;
  for (int i = 0; i < 5; ++i) m.push_back(static_cast<uint8_t>(bits >> (7 * i) & 0x7F));
  m.push_back(0xF7);
  return m;
}

class PadsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(serato.ok()) << "no JACK server";
    run = std::make_unique<LinkRun>(PROGRAM, dir.path(), LinkRun::Env{}, dir.file("out"));
    ASSERT_TRUE(serato.attach());
  }
  std::string out() const { return dir.read("out"); }
  // Waits are bounds only a fault misses: on a loaded 2-core machine the Bridge's first scan of
  // eight controllers in a JACK server of the test's own has taken over 6 s.
  bool outHas(const std::string& text, std::chrono::milliseconds wait = 20000ms) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      run->pump(50ms);
      if (out().find(text) != std::string::npos) return true;
    }
    return false;
  }
  // A "pads" report that names exactly these controllers (in any order when asked).
  bool padsReport(JS::Array names, bool anyOrder = false) {
    auto sorted = [](JS::Array a) {
      std::sort(a.begin(), a.end(), [](const JS& x, const JS& y) { return x.text() < y.text(); });
      return a;
    };
    if (anyOrder) names = sorted(names);
    return run->waitFor(
                  [&](const JS& m) {
                    const JS* p = m["pads"];
                    if (!p || !p->array()) return false;
                    return (anyOrder ? sorted(*p->array()) : *p->array()) == names;
                  },
                  20000ms)
        .has_value();
  }
  // The last message carrying this key.
  std::optional<JS> last(const std::string& key) {
    run->pump(100ms);
    const auto& all = run->messages();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if ((*it)[key]) return *it;
    return std::nullopt;
  }

  TempDir dir;
  SeratoMidi serato;
  std::unique_ptr<LinkRun> run;
};

TEST_F(PadsE2E, EveryProfileOpensAndClosesWithItsPorts) {
  auto smcDev = std::make_unique<PadDevice>(
      "SMC-PAD Pocket", std::vector<std::string>{"SMC-PAD Pocket-Master", "SMC-PAD Pocket-Private"},
      std::vector<std::string>{"SMC-PAD Pocket-Private in"});
  ASSERT_TRUE(smcDev->ok());
  smcDev->answer(0, 1, 0ms);
  auto jp = std::make_unique<PadDevice>("JP-Mini", std::vector<std::string>{"JP-Mini Port 1"},
                                        std::vector<std::string>{"JP-Mini Port 3"});
  PadDevice mpk("MPK mini 3", {"MPK mini 3 MIDI 1"}, {});
  // Named "<client> <port>": the port alone does not carry the matched text's client part.
  PadDevice lp("Launchpad Mini MK3", {"LPMiniMK3 MIDI Out"}, {"LPMiniMK3 MIDI In"});
  PadDevice apc("APC mini mk2", {"APC mini mk2 Control"}, {"APC mini mk2 Control in"});
  PadDevice notes("APC mini mk2 NOTES", {"APC mini mk2 NOTES out"}, {"APC mini mk2 NOTES in"});
  PadDevice twinA("Twin", {"Twin out"}, {});
  PadDevice twinB("Twin out", {"Twin out"}, {});

  ASSERT_TRUE(padsReport(JS::Array{"SMC-PAD Pocket", "JP-Mini", "MPK mini 3",
                                   "Launchpad Mini MK3", "APC mini mk2"}));
  for (const char* name : {"SMC-PAD Pocket", "JP-Mini", "MPK mini 3", "Launchpad Mini MK3",
                           "APC mini mk2"})
    EXPECT_TRUE(outHas(std::string(name) + " подключён\n")) << name;
  EXPECT_EQ(out().find("NOTES"), std::string::npos);

  // The inputs: every source once, never the Bridge's own.
  auto inputs = last("inputs");
  ASSERT_TRUE(inputs);
  const auto& list = *(*inputs)["inputs"]->array();
  EXPECT_EQ(std::count(list.begin(), list.end(), JS("Twin out")), 1);
  EXPECT_EQ(std::count(list.begin(), list.end(), JS("Launchpad Mini MK3 LPMiniMK3 MIDI Out")), 1);
  for (const auto& n : list) EXPECT_FALSE(n.string()->starts_with("MAROVEK"));

  // Mode messages first, then one message per cell.
  auto l = lp.wait(0, 33);
  ASSERT_EQ(l.size(), 33u);
  EXPECT_EQ(l[0], (B{0xF0, 0x00, 0x20, 0x29, 0x02, 0x0D, 0x0E, 0x01, 0xF7}));
  auto a = apc.wait(0, 33);
  ASSERT_EQ(a.size(), 33u);
  EXPECT_EQ(a[0], (B{0xF0, 0x47, 0x7F, 0x4F, 0x60, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0xF7}));
  // The SMC-PAD's cells one by one, each after the answer to the one before; an answer later
  // than the Bridge's wait (a loaded machine) brings the same cell once more.
  std::vector<B> s;
  for (size_t n = 16; n <= 32; ++n) {
    s = smcDev->wait(0, n);
    if (s.size() < n || s.back() == smc(15, 0, 0, 0)) break;
  }
  s.erase(std::unique(s.begin(), s.end()), s.end());
  ASSERT_EQ(s.size(), 16u);
  for (int cell = 0; cell < 16; ++cell) EXPECT_EQ(s[cell], smc(cell, 0, 0, 0)) << cell;
  auto j = jp->wait(0, 16);
  ASSERT_EQ(j.size(), 16u);
  EXPECT_EQ(j[0].size(), 73u);

  // A table with one red cell: one message to each 16-pad controller (sent again only when its
  // answer came late). The first painting is over once nothing has come for longer than the
  // Bridge waits for an answer and then retries.
  for (size_t seen = 0; seen != smcDev->received(0).size();) {
    seen = smcDev->received(0).size();
    std::this_thread::sleep_for(400ms);
  }
  smcDev->clear(0);
  JS::Array c(16, JS::Array{0, 0, 0});
  c[0] = JS::Array{255, 0, 0};
  run->send(JS::Object{{"smc", JS::Object{{"c", c}, {"a", JS::Array{}}}}});
  EXPECT_EQ(smcDev->wait(0, 1), (std::vector<B>{smc(0, 255, 0, 0)}));
  std::this_thread::sleep_for(300ms);
  for (const auto& m : smcDev->received(0)) EXPECT_EQ(m.bytes, smc(0, 255, 0, 0));

  jp.reset();
  smcDev.reset();
  EXPECT_TRUE(padsReport(JS::Array{"MPK mini 3", "Launchpad Mini MK3", "APC mini mk2"}));
  EXPECT_TRUE(outHas("SMC-PAD Pocket отключён\n"));
  EXPECT_TRUE(outHas("JP-Mini отключён\n"));
}

TEST_F(PadsE2E, PadsPlayTheTableIntoSerato) {
  PadDevice lp("Launchpad Mini MK3", {"LPMiniMK3 MIDI Out"}, {"LPMiniMK3 MIDI In"});
  auto mpk = std::make_unique<PadDevice>("MPK mini 3", std::vector<std::string>{"MPK mini 3 MIDI 1"},
                                         std::vector<std::string>{});
  JS::Array pm(16), kn{JS::Array{176, 7, 127}, JS::Array{432, 7, 127}};
  pm[0] = JS::Object{{"f", 1}, {"d", JS::Array{JS::Array{0x9C, 10, 127}}},
                     {"u", JS::Array{JS::Array{0x9C, 10, 0}}}, {"e", "fx"}};
  pm[1] = JS::Object{{"r", JS::Array{432, 7, 0, 1}}};
  JS::Array da(16);
  da[15] = JS::Object{{"d", JS::Array{JS::Array{0x9C, 20, 127}}}};
  JS::Object deck{{"c", JS::Array{}}, {"a", da}};
  run->send(JS::Object{
      {"smc", JS::Object{{"c", JS::Array{}}, {"a", JS::Array{}}, {"pm", pm}, {"kn", kn},
                         {"D", JS::Array{deck}}}},
      {"init", JS::Object{{"ch", 0}, {"g", JS::Object{{"quantize", 63}}}}}});
  ASSERT_TRUE(padsReport(JS::Array{"MPK mini 3", "Launchpad Mini MK3"}, true));

  lp.play(0, {0x90, 44, 100});  // cell 15 of deck view 0
  ASSERT_EQ(serato.wait(1).size(), 1u);
  mpk->play(0, {0x99, 45, 100});  // "r" with a status beyond a byte: nothing
  mpk->play(0, {0xB0, 2, 100});   // a knob status beyond a byte: nothing
  mpk->play(0, {0xB0, 1, 64});
  mpk->play(0, {0xB0, 10, 127});  // quantize on channel 13 (the init table's 0 is no channel)
  mpk->play(0, {0x99, 44, 100});
  auto got = serato.wait(5);
  EXPECT_EQ(got, (std::vector<B>{{0x9C, 20, 127},
                                 {0xB0, 7, 0x40},
                                 {0x9C, 0x3F, 0x7F},
                                 {0x9C, 0x3F, 0x00},
                                 {0x9C, 10, 127}}));
  ASSERT_TRUE(run->waitFor([](const JS& m) {
    return m["padEvent"] && *m["padEvent"] == JS(JS::Array{"fx", 1});
  }));
  // The controller goes while the flash pad is held: its release is played.
  // Seen when the Bridge hears of the going, else at its next scan (2 s).
  mpk.reset();
  EXPECT_EQ(serato.wait(6, 20000ms).size(), 6u);
  EXPECT_EQ(serato.now().back(), (B{0x9C, 10, 0}));
  EXPECT_TRUE(run->waitFor([](const JS& m) {
    return m["padEvent"] && *m["padEvent"] == JS(JS::Array{"fx", 0});
  }));
}

TEST_F(PadsE2E, SilentSmcGetsTheSameCellUntilItAnswers) {
  PadDevice dev("SMC-PAD Pocket", {"SMC-PAD Pocket-Master", "SMC-PAD Pocket-Private"},
                {"SMC-PAD Pocket-Private in"});
  ASSERT_TRUE(outHas("SMC-PAD Pocket подключён\n"));
  // Four sends 0.25 s apart: waited for with room for a loaded machine's JACK periods.
  auto got = dev.wait(0, 4, 10000ms);
  ASSERT_GE(got.size(), 4u);
  for (const auto& m : got) EXPECT_EQ(m, smc(0, 0, 0, 0));
  auto r = dev.received(0);
  for (size_t i = 1; i < r.size(); ++i) {
    auto gap = std::chrono::duration<double, std::milli>(r[i].at - r[i - 1].at).count();
    // 0.25 s apart, give or take the JACK periods of a loaded machine.
    EXPECT_GT(gap, 180) << i;
    EXPECT_LT(gap, 600) << i;
  }
  // A late answer still moves the chain on; the summary counts the lost ones.
  dev.answer(0, 1, 100ms);
  EXPECT_TRUE(outHas("SMC-PAD Pocket: перекраска ", 15000ms));
  std::string text = out();
  EXPECT_NE(text.find(" команд за "), std::string::npos);
  EXPECT_NE(text.find(" мс, без ответа "), std::string::npos);
  EXPECT_GE(dev.received(0).size(), 16u);
}

TEST_F(PadsE2E, LearnedControllerAsAPlainJackClient) {
  PadDevice knobs("Knobs", {"Knobs out"}, {});
  run->send(JS::Object{{"learn", "Knobs out"}});
  ASSERT_TRUE(outHas("Knobs out подключён (Learn)\n"));
  knobs.play(0, {0xB2, 7, 5});
  knobs.play(0, {0x92, 36, 0});
  knobs.play(0, {0x92, 36, 9});
  auto learned = [&](const JS& want) {
    return run->waitFor([&](const JS& m) { return m["learn"] && *m["learn"] == want; });
  };
  EXPECT_TRUE(learned(JS::Array{"Knobs out", JS::Array{0xB2, 7, 5}}));
  EXPECT_TRUE(learned(JS::Array{"Knobs out", JS::Array{0x92, 36, 9}}));
  EXPECT_EQ(run->count([](const JS& m) { return m["learn"] != nullptr; }), 2u);

  run->send(JS::Object{
      {"maps", JS::Object{{"Knobs out",
                           JS::Object{{"bind", JS::Object{{"c:3:7",
                                                           JS::Object{{"k", "knob"},
                                                                      {"m", JS::Array{0xB0, 30,
                                                                                      127}}}}}}}}}},
      {"learn", JS()}});
  std::this_thread::sleep_for(2500ms);  // a scan: it stays open with its bindings
  knobs.play(0, {0xB2, 7, 3});
  EXPECT_EQ(serato.wait(1), (std::vector<B>{{0xB0, 30, 3}}));
  run->send(JS::Object{{"maps", JS::Object{}}});
  EXPECT_TRUE(outHas("Knobs out отключён\n"));
}

TEST_F(PadsE2E, MappedControllerOpensAtTheNextScan) {
  run->send(JS::Object{{"maps", JS::Object{{"Desk Knobs", JS::Object{}}}}});
  PadDevice knobs("Desk", {"Knobs"}, {});
  ASSERT_TRUE(outHas("Desk Knobs подключён (свои привязки)\n"));
  EXPECT_TRUE(padsReport(JS::Array{"Desk Knobs"}));
}

}  // namespace
}  // namespace marovek::bridge::test

// The Bridge's logic in process, on a virtual clock: phone packets, feedback, the watchdog, the
// library knob, the core's messages and the sequencer's MIDI.
#include "tests/bridge/BridgeFixture.h"

namespace marovek::bridge::test {
namespace {

using B = Bytes;

TEST_F(BridgeTest, PacketsWithoutAValidTokenOrTooShortMakeNoPhone) {
  allow();
  packet(std::string(8, 'M'));
  packet("M\x00\x01\x90\x3c\x64" + fake::UdpPhone::tokenBytes("ffffffffffffffff"));
  packet("M\x00\x01\x90\x3c\x64" + fake::UdpPhone::tokenBytes(TOKEN), "127.0.0.2");
  EXPECT_TRUE(bridge->phones().empty());
  // Nine bytes of an unknown type with the token: a sign of life, nothing played.
  packet("X" + fake::UdpPhone::tokenBytes(TOKEN));
  ASSERT_EQ(bridge->phones().size(), 1u);
  EXPECT_EQ(bridge->phones().begin()->first, "::ffff:127.0.0.1|5000");
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(udp.empty());
}

TEST_F(BridgeTest, PingsOfSeventeenBytesGetAPong) {
  allow();
  packet("P12345678" + fake::UdpPhone::tokenBytes(TOKEN).substr(1));  // 16 bytes
  EXPECT_TRUE(udp.empty());
  packet("P12345678" + fake::UdpPhone::tokenBytes(TOKEN));
  ASSERT_EQ(udp.size(), 1u);
  EXPECT_EQ(udp[0].bytes, "p12345678");
  EXPECT_EQ(udp[0].to, "::ffff:127.0.0.1|5000");
}

TEST_F(BridgeTest, RepeatsPlayOnceUntil256NewerPackets) {
  allow();
  midi(7, 0xB0, 7, 100);
  midi(7, 0xB0, 7, 100);
  EXPECT_EQ(take(), (std::vector<B>{{0xB0, 7, 100}}));
  for (uint16_t s = 8; s < 8 + 255; ++s) midi(s, 0xB0, 7, 1);
  take();
  midi(7, 0xB0, 7, 100);  // still in the window of 256
  EXPECT_TRUE(take().empty());
  midi(300, 0xB0, 7, 1);
  take();
  midi(7, 0xB0, 7, 100);
  EXPECT_EQ(take(), (std::vector<B>{{0xB0, 7, 100}}));
}

TEST_F(BridgeTest, LateNotesAreHeardOnceAndNeverReopenANote) {
  struct Case {
    const char* name;
    std::vector<std::array<int, 4>> packets;  // seq, status, d1, d2
    std::vector<B> played;
  };
  std::vector<Case> cases = {
      {"off before its on",
       {{11, 0x80, 0x3C, 0}, {10, 0x90, 0x3C, 0x64}},
       {{0x80, 0x3C, 0}, {0x90, 0x3C, 0x64}, {0x80, 0x3C, 0}}},
      {"late on while a newer press holds",
       {{20, 0x90, 0x3C, 0x64}, {19, 0x90, 0x3C, 0x50}},
       {{0x90, 0x3C, 0x64}}},
      {"late off dropped", {{20, 0x90, 0x3C, 0x64}, {19, 0x80, 0x3C, 0}}, {{0x90, 0x3C, 0x64}}},
      {"0 is newer than 65535",
       {{65535, 0x90, 0x3C, 0x64}, {0, 0x80, 0x3C, 0}, {65534, 0x90, 0x3C, 0x64}},
       {{0x90, 0x3C, 0x64}, {0x80, 0x3C, 0}, {0x90, 0x3C, 0x64}, {0x80, 0x3C, 0}}},
      {"notes on other channels are apart",
       {{5, 0x91, 0x3C, 0x64}, {4, 0x90, 0x3C, 0x64}},
       {{0x91, 0x3C, 0x64}, {0x90, 0x3C, 0x64}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case with a phone of its own: the empty list drops the last one.
    bridge->onMessage(JS::Object{{"allow", JS::Array{}}});
    allow();
    take();
    for (auto [seq, st, d1, d2] : c.packets)
      midi(static_cast<uint16_t>(seq), static_cast<uint8_t>(st), static_cast<uint8_t>(d1),
           static_cast<uint8_t>(d2));
    EXPECT_EQ(take(), c.played);
  }
}

TEST_F(BridgeTest, FeedbackGoesTwiceToPhonesHeardWithinTwoSeconds) {
  allow();
  midi(1, 0xB0, 1, 1, 5000);
  clock.advance(1500ms);
  midi(1, 0xB0, 1, 1, 5001);
  clock.advance(600ms);  // 5000 quiet for 2.1 s, 5001 for 0.6 s
  bridge->feedback({0xB0, 0x10, 0x40});
  bridge->feedback({0xC0, 0x05});
  const std::string packet("M\x00\x01\xB0\x10\x40", 6);
  ASSERT_EQ(udp.size(), 2u);
  for (const auto& s : udp) {
    EXPECT_EQ(s.bytes, packet);
    EXPECT_EQ(s.to, "::ffff:127.0.0.1|5001");
  }
  clock.advance(3s);
  bridge->feedback({0x90, 1, 2});  // nobody recent: the sequence still moves on
  EXPECT_EQ(udp.size(), 2u);
  midi(2, 0xB0, 1, 1, 5001);
  bridge->feedback({0x90, 1, 2});
  ASSERT_EQ(udp.size(), 4u);
  EXPECT_EQ(udp[3].bytes, std::string("M\x00\x03\x90\x01\x02", 6));
}

TEST_F(BridgeTest, WatchdogReleasesHeldNotesAfterSilenceAndDropsQuietPhones) {
  bridge->startSweep();
  clock.advance(100ms);  // the sweeps fall 100 ms after the packets below
  allow();
  midi(1, 0x90, 0x30, 0x64);
  take();
  clock.advance(1500ms);  // silence of 1.4 s at the last pass
  EXPECT_TRUE(take().empty());
  clock.advance(500ms);  // the pass at 1.9 s
  EXPECT_EQ(take(), (std::vector<B>{{0x80, 0x30, 0}}));
  EXPECT_EQ(bridge->phones().size(), 1u);
  clock.advance(8s);  // 9.9 s
  EXPECT_EQ(bridge->phones().size(), 1u);
  clock.advance(500ms);
  EXPECT_TRUE(bridge->phones().empty());
  EXPECT_TRUE(take().empty());
}

TEST_F(BridgeTest, PrunedPhonesReleaseTheirNotes) {
  allow();
  midi(1, 0x90, 0x30, 0x64);
  midi(2, 0x91, 0x31, 0x64);
  take();
  bridge->onMessage(JS::Object{{"allow", JS::Array{JS::Array{"10.0.0.9", TOKEN}}}});
  EXPECT_EQ(take(), (std::vector<B>{{0x80, 0x30, 0}, {0x81, 0x31, 0}}));
  EXPECT_TRUE(bridge->phones().empty());
}

// A peer with the phone's token sending from ever new ports, from an address of its own or from
// the phone's own (both can be sniffed): the address keeps to its few entries, its ports beyond
// them find no room until the watchdog has removed its silent entries, and the phone keeps its
// entry and is heard throughout.
TEST_F(BridgeTest, NewPortsFindNoRoomWhileTheAddressHasItsShare) {
  struct Case {
    const char* name;
    std::string from;
    size_t floodPlays;  // the flood's ports that found room
  } cases[] = {{"another address", "127.0.0.2", Bridge::PHONES_PER_ADDRESS},
               {"the phone's own address", "127.0.0.1", Bridge::PHONES_PER_ADDRESS - 1}};
  auto note = [](uint16_t seq, uint8_t st, uint8_t n) {
    return std::string{'M',
                       static_cast<char>(seq >> 8),
                       static_cast<char>(seq),
                       static_cast<char>(st),
                       static_cast<char>(n),
                       st < 0x90 ? '\0' : '\x64'} +
           fake::UdpPhone::tokenBytes(TOKEN);
  };
  auto entries = [&](const std::string& ip) {
    size_t n = 0;
    for (const auto& [key, phone] : bridge->phones()) n += phone.ip == ip;
    return n;
  };
  auto flood = [&](uint16_t firstPort, const std::string& ip) {
    for (uint16_t port = firstPort; port < firstPort + 100; ++port)
      packet(note(1, 0x95, static_cast<uint8_t>(port % 100 + 10)), ip, port);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bridge->onMessage(JS::Object{{"allow", JS::Array{}}});
    bridge->onMessage(JS::Object{
        {"allow", JS::Array{JS::Array{"127.0.0.1", TOKEN}, JS::Array{"127.0.0.2", TOKEN}}}});
    take();
    packet(note(1, 0x91, 1), "127.0.0.1", 5000);
    flood(6000, c.from);
    EXPECT_EQ(entries(c.from), Bridge::PHONES_PER_ADDRESS);
    std::vector<B> played{{0x91, 1, 0x64}};
    for (uint8_t n = 10; n < 10 + c.floodPlays; ++n) played.push_back({0x95, n, 0x64});
    EXPECT_EQ(take(), played);
    // Nine seconds on, the phone plays on and the flood's new ports still find no room.
    clock.advance(9s);
    packet(note(2, 0x81, 1), "127.0.0.1", 5000);
    flood(7000, c.from);
    EXPECT_EQ(take(), (std::vector<B>{{0x81, 1, 0}}));
    EXPECT_TRUE(bridge->phones().count("::ffff:127.0.0.1|5000"));
    // Once the watchdog has removed the flood's silent entries (releasing their notes), a new
    // port is taken again.
    clock.advance(1500ms);
    bridge->watchdog();
    played.clear();
    for (uint8_t n = 10; n < 10 + c.floodPlays; ++n) played.push_back({0x85, n, 0});
    EXPECT_EQ(take(), played);
    packet(note(1, 0x95, 99), c.from, 8000);
    EXPECT_EQ(take(), (std::vector<B>{{0x95, 99, 0x64}}));
    EXPECT_TRUE(bridge->phones().count("::ffff:127.0.0.1|5000"));
  }
}

// Each entry (address and port) has its own budget: another port of the same address, or
// another address, is served while one entry floods.
TEST_F(BridgeTest, AnEntryBeyondItsDatagramBudgetIsDropped) {
  const std::string other = "00000000000000aa";
  bridge->onMessage(JS::Object{
      {"allow", JS::Array{JS::Array{"127.0.0.1", TOKEN}, JS::Array{"127.0.0.2", other}}}});
  for (uint16_t s = 1; s <= 1200; ++s) midi(s, 0xB0, 1, s % 128);
  EXPECT_EQ(take().size(), 1000u);  // the burst
  packet(std::string{'M', 0, 1, '\xB0', 2, 2} + fake::UdpPhone::tokenBytes(other), "127.0.0.2");
  midi(1, 0xB0, 3, 3, 5001);
  EXPECT_EQ(take(), (std::vector<B>{{0xB0, 2, 2}, {0xB0, 3, 3}}));
  // Dropped datagrams are not remembered: sent again once the budget refills, they play.
  clock.advance(100ms);  // 2000 a second
  for (uint16_t s = 1001; s <= 1200; ++s) midi(s, 0xB0, 1, 0);
  EXPECT_EQ(take().size(), 200u);
  midi(1201, 0xB0, 1, 0);
  EXPECT_TRUE(take().empty());
  packet("P12345678" + fake::UdpPhone::tokenBytes(TOKEN));
  EXPECT_TRUE(udp.empty());
}

// A full table makes room by its oldest entry, but only by one not heard for a while.
TEST_F(BridgeTest, AFullTableMakesRoomByItsOldestQuietEntry) {
  JS::Array list;
  for (int i = 1; i <= 70; ++i) list.emplace_back(JS::Array{"10.0.0." + std::to_string(i), TOKEN});
  bridge->onMessage(JS::Object{{"allow", list}});
  auto on = [](int n) {
    return std::string{'M', 0, 1, '\x90', static_cast<char>(n), 0x64} +
           fake::UdpPhone::tokenBytes(TOKEN);
  };
  for (int i = 1; i <= 70; ++i) {
    packet(on(i), "10.0.0." + std::to_string(i));
    clock.advance(1ms);
  }
  EXPECT_EQ(bridge->phones().size(), Bridge::MAX_PHONES);
  EXPECT_TRUE(bridge->phones().count("::ffff:10.0.0.1|5000"));
  EXPECT_FALSE(bridge->phones().count("::ffff:10.0.0.65|5000"));
  EXPECT_EQ(take().size(), Bridge::MAX_PHONES);  // played, nothing released
  // Heard again, the first is no longer the oldest; once all are quiet the second goes.
  packet("P12345678" + fake::UdpPhone::tokenBytes(TOKEN), "10.0.0.1");
  // The second was heard 69 ms before the end of the loop: now it has been quiet QUIET_MS.
  clock.advance(std::chrono::milliseconds(static_cast<int>(Bridge::QUIET_MS) - 69));
  packet(on(70), "10.0.0.70");
  EXPECT_TRUE(take().empty());
  clock.advance(1ms);
  packet(on(70), "10.0.0.70");
  EXPECT_EQ(take(), (std::vector<B>{{0x80, 2, 0}, {0x90, 70, 0x64}}));
  EXPECT_TRUE(bridge->phones().count("::ffff:10.0.0.1|5000"));
  EXPECT_FALSE(bridge->phones().count("::ffff:10.0.0.2|5000"));
}

// Each entry has a socket of its own, opened once with it and closed when it ends: to make room
// in a full table, by an allow list without its address, or by the watchdog. A datagram that
// makes no entry opens none.
TEST_F(BridgeTest, EachEntryHasOneSocketThatEndsWithIt) {
  auto socketsAreTheEntries = [&] {
    std::map<std::string, int> entries;
    for (const auto& [key, phone] : bridge->phones()) entries[key] = 1;
    std::map<std::string, int> open;
    for (const auto& [key, n] : sockets)
      if (n != 0) open[key] = n;
    return open == entries;
  };
  JS::Array list;
  for (int i = 1; i <= 70; ++i) list.emplace_back(JS::Array{"10.0.0." + std::to_string(i), TOKEN});
  bridge->onMessage(JS::Object{{"allow", list}});
  const std::string ping = "P12345678" + fake::UdpPhone::tokenBytes(TOKEN);
  packet("P12345678" + fake::UdpPhone::tokenBytes("00000000000000aa"), "10.0.0.1");
  packet(ping, "10.0.0.99");
  EXPECT_EQ(opened, 0);
  // Ten ports of one address: four entries. Then one port of every other address, and each
  // entry heard again.
  for (uint16_t port = 5000; port < 5010; ++port) packet(ping, "10.0.0.1", port);
  for (int i = 2; i <= 70; ++i) {
    packet(ping, "10.0.0." + std::to_string(i));
    clock.advance(1ms);
  }
  std::vector<std::string> keys;
  for (const auto& [key, phone] : bridge->phones()) keys.push_back(key);
  for (const auto& key : keys) {
    auto bar = key.find('|');  // after "::ffff:"
    packet(ping, key.substr(7, bar - 7), static_cast<uint16_t>(std::stoi(key.substr(bar + 1))));
  }
  EXPECT_EQ(bridge->phones().size(), Bridge::MAX_PHONES);
  EXPECT_EQ(opened, static_cast<int>(Bridge::MAX_PHONES));
  EXPECT_TRUE(socketsAreTheEntries());
  clock.advance(std::chrono::milliseconds(static_cast<int>(Bridge::QUIET_MS) + 1));
  packet(ping, "10.0.0.70");
  EXPECT_EQ(bridge->phones().size(), Bridge::MAX_PHONES);
  EXPECT_TRUE(bridge->phones().count("::ffff:10.0.0.70|5000"));
  EXPECT_EQ(opened, static_cast<int>(Bridge::MAX_PHONES) + 1);
  EXPECT_TRUE(socketsAreTheEntries());
  bridge->onMessage(JS::Object{{"allow", JS::Array{JS::Array{"10.0.0.70", TOKEN}}}});
  EXPECT_EQ(bridge->phones().size(), 1u);
  EXPECT_TRUE(socketsAreTheEntries());
  clock.advance(10001ms);
  bridge->watchdog();
  EXPECT_TRUE(bridge->phones().empty());
  EXPECT_TRUE(socketsAreTheEntries());
}

TEST_F(BridgeTest, LibraryNotesMoveTheKnobAndAreNeverPlayed) {
  allow();
  midi(1, 0x9C, 0x3D, 0x7F);
  EXPECT_EQ(take(), (std::vector<B>{{0xBC, 0x1A, 0x01}}));
  midi(2, 0x8C, 0x3D, 0);
  midi(3, 0x9C, 0x3C, 0x7F);
  EXPECT_TRUE(take().empty());
  clock.advance(70ms);
  EXPECT_EQ(take(), (std::vector<B>{{0xBC, 0x1A, 0x7F}}));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "LIBRARY: ▲▼ с телефона по Wi-Fi (нотой, 1 шт.)");
  EXPECT_TRUE(bridge->phones().begin()->second.held.empty());
  // A knob controller from the phone, on the global channel, joins the same relay.
  clock.advance(6s);
  midi(4, 0xBC, 0x1A, 0x7E);
  EXPECT_EQ(take(), (std::vector<B>{{0xBC, 0x1A, 0x7E}}));
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1], "LIBRARY: ▲▼ с телефона по Wi-Fi (ручкой, 2 шт.)");
}

TEST_F(BridgeTest, KnobSendsAtMost63StepsEvery70Ms) {
  struct Case {
    const char* name;
    std::vector<int> knob;
    std::vector<B> atOnce, after;
  };
  std::vector<Case> cases = {
      {"100 down", {63, 37}, {{0xBC, 0x1A, 63}}, {{0xBC, 0x1A, 37}}},
      {"64 up", {64}, {{0xBC, 0x1A, 65}}, {{0xBC, 0x1A, 127}}},
      {"127 up, then 1 down after the gap", {127, 1}, {{0xBC, 0x1A, 127}}, {{0xBC, 0x1A, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.advance(1s);
    take();
    JS::Array a;
    for (int v : c.knob) a.emplace_back(v);
    bridge->onMessage(JS::Object{{"phoneknob", a}});
    EXPECT_EQ(take(), c.atOnce);
    clock.advance(69ms);
    EXPECT_TRUE(take().empty());
    clock.advance(1ms);
    EXPECT_EQ(take(), c.after);
  }
  // +1 and −1 within one gap: the scheduled flush finds nothing.
  clock.advance(1s);
  bridge->onMessage(JS::Object{{"phoneknob", JS::Array{1}}});
  take();
  bridge->onMessage(JS::Object{{"phoneknob", JS::Array{1, 127}}});
  clock.advance(200ms);
  EXPECT_TRUE(take().empty());
  // Ten presses within the gap become one message.
  bridge->onMessage(JS::Object{{"phoneknob", JS::Array{1}}});
  take();
  for (int i = 0; i < 10; ++i) bridge->knobAdd(1);
  clock.advance(70ms);
  EXPECT_EQ(take(), (std::vector<B>{{0xBC, 0x1A, 10}}));
}

TEST_F(BridgeTest, KnobGapIgnoresWallClockSteps) {
  bridge->onMessage(JS::Object{{"phoneknob", JS::Array{1}}});
  clock.setWallMs(nowMs() - 3600000);
  bridge->onMessage(JS::Object{{"phoneknob", JS::Array{1}}});
  take();
  clock.advance(70ms);
  EXPECT_EQ(take(), (std::vector<B>{{0xBC, 0x1A, 1}}));
}

TEST_F(BridgeTest, MidiMessagesFromTheCoreAreSpaced) {
  struct Case {
    JS gap;
    int spacing;
  };
  for (auto [gap, spacing] : std::vector<Case>{{0, 15}, {JS(), 15}, {3, 5}, {-2, 5}, {40, 40}}) {
    SCOPED_TRACE(gap.text());
    JS::Object msg{{"midi", JS::Array{JS::Array{0x90, 1, 1}, JS::Array{}, JS::Array{0x90, 3, 3}}}};
    if (!gap.isNull()) msg.emplace_back("gap", gap);
    bridge->onMessage(msg);
    clock.advance(0ms);
    EXPECT_EQ(take(), (std::vector<B>{{0x90, 1, 1}}));
    clock.advance(std::chrono::milliseconds(2 * spacing - 1));
    EXPECT_TRUE(take().empty());
    clock.advance(1ms);
    EXPECT_EQ(take(), (std::vector<B>{{0x90, 3, 3}}));
  }
}

TEST_F(BridgeTest, RuntimeCommandsFromTheParentAreDroppedWhole) {
  struct Case {
    JS cmd;
    bool handled;
  };
  for (const auto& c : std::vector<Case>{{"NODE_HANDLE", false},
                                         {"NODE_", false},
                                         {"node_handle", true},
                                         {"NOD", true},
                                         {5, true}}) {
    SCOPED_TRACE(c.cmd.text());
    bridge->onMessage(JS::Object{{"allow", JS::Array{}}});
    bridge->onMessage(JS::Object{{"cmd", c.cmd},
                                 {"allow", JS::Array{JS::Array{"127.0.0.1", TOKEN}}},
                                 {"midi", JS::Array{JS::Array{0xB1, 1, 1}}}});
    clock.advance(0ms);
    EXPECT_EQ(take().size(), c.handled ? 1u : 0u);
    EXPECT_EQ(bridge->allowed().size(), c.handled ? 1u : 0u);
  }
}

TEST_F(BridgeTest, InitTableSetsChannelAndNumbers) {
  struct Case {
    const char* name;
    JS init;
    B hit;  // hit of track 2
  };
  JS::Object g{{"sample", 36}, {"sampleLevelCC", 40}};
  std::vector<Case> cases = {
      {"default", Table::defaults(), {0x9C, 0x26, 0x7F}},
      {"channel 5", JS::Object{{"ch", 5}, {"g", g}}, {0x94, 0x26, 0x7F}},
      {"no ch", JS::Object{{"g", g}}, {0x9C, 0x26, 0x7F}},
      {"ch 17 counts as 13", JS::Object{{"ch", 17}, {"g", g}}, {0x9C, 0x26, 0x7F}},
      {"ch 0 counts as 13", JS::Object{{"ch", 0}, {"g", g}}, {0x9C, 0x26, 0x7F}},
      {"no g: track t plays note t", JS::Object{{"ch", 13}}, {0x9C, 0x02, 0x7F}},
      {"note past 127 is not sent", JS::Object{{"g", JS::Object{{"sample", 126}}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bridge->onMessage(JS::Object{{"init", c.init}});
    take();
    bridge->hit(2, false);
    auto got = take();
    EXPECT_EQ(got, c.hit.empty() ? std::vector<B>{} : std::vector<B>{c.hit});
  }
}

TEST_F(BridgeTest, HitsReleasesAndLevels) {
  bridge->onMessage(JS::Object{{"seq", JS::Object{{"volume", JS::Array{0, 0, 1.0, 0.5}}}}});
  bridge->hit(2, false);
  EXPECT_EQ(take(), (std::vector<B>{{0xBC, 0x2A, 0x66}, {0x9C, 0x26, 0x7F}}));
  bridge->hit(2, false);
  EXPECT_EQ(take(), (std::vector<B>{{0x9C, 0x26, 0x7F}}));
  bridge->hit(2, true);
  EXPECT_EQ(take(), (std::vector<B>{{0xBC, 0x2A, 0x7F}, {0x9C, 0x26, 0x7F}}));
  bridge->release(2);
  EXPECT_EQ(take(), (std::vector<B>{{0x9C, 0x26, 0x00}}));
  bridge->hit(3, true);
  EXPECT_EQ(take(), (std::vector<B>{{0xBC, 0x2B, 0x40}, {0x9C, 0x27, 0x7F}}));
  bridge->hit(5, true);  // no volume for track 5: no level
  EXPECT_EQ(take(), (std::vector<B>{{0x9C, 0x29, 0x7F}}));
}

TEST_F(BridgeTest, RunFalseReportsStepAndRestoresOnlyTracksZeroToSeven) {
  JS::Array vol;
  for (int i = 0; i < 10; ++i) vol.emplace_back(1.0);
  bridge->onMessage(JS::Object{{"seq", JS::Object{{"volume", vol}}}});
  bridge->onMessage(JS::Object{{"run", false}});
  ASSERT_EQ(core.size(), 1u);
  EXPECT_EQ(core[0].text(), R"({"step":-1})");
  auto got = take();
  ASSERT_EQ(got.size(), 8u);
  for (int t = 0; t < 8; ++t) EXPECT_EQ(got[t], (B{0xBC, static_cast<uint8_t>(0x28 + t), 0x7F}));
  bridge->onMessage(JS::Object{{"run", 0}});
  EXPECT_EQ(core.size(), 2u);
  EXPECT_TRUE(take().empty());  // levels unchanged: not repeated
  bridge->onMessage(JS::Object{{"run", "yes"}});
  EXPECT_EQ(core.size(), 2u);
}

TEST_F(BridgeTest, SyncKeepsOnlyTemposAndBeatTimesTheClockCanFollow) {
  double now = hrMs();
  for (double bpm : {0.0, -120.0, 20.0, 300.0, 1e9})
    bridge->onMessage(JS::Object{{"sync", JS::Object{{"bpm", bpm}, {"beatAt", now}}}});
  bridge->onMessage(JS::Object{{"sync", JS::Object{{"bpm", 120}, {"beatAt", now + 7200000}}}});
  bridge->onMessage(JS::Object{{"sync", JS::Object{{"bpm", 120}}}});
  EXPECT_FALSE(bridge->lastSync());
  EXPECT_EQ(bridge->clock().bpm(), 120);
  bridge->onMessage(JS::Object{{"sync", JS::Object{{"bpm", 128}, {"beatAt", now + 100}}},
                               {"run", true}});
  ASSERT_TRUE(bridge->lastSync());
  EXPECT_EQ(bridge->clock().bpm(), 128);
  EXPECT_TRUE(bridge->clock().running());
  EXPECT_DOUBLE_EQ(bridge->clock().t0(), now + 100);
}

TEST_F(BridgeTest, PadMessagesAreKept) {
  const JS table = JS::Object{{"c", JS::Array{}}, {"a", JS::Array{}}};
  bridge->onMessage(JS::Object{{"smc", table},
                               {"roles", JS()},
                               {"maps", JS::Array{1}},
                               {"learn", "APC"}});
  EXPECT_EQ(bridge->pads().table(), table);
  EXPECT_EQ(bridge->pads().roles(), JS(JS::Object{}));
  EXPECT_EQ(bridge->pads().maps(), JS(JS::Object{}));
  EXPECT_EQ(bridge->pads().learnName(), "APC");
  // A table without its colour and action lists leaves the last one.
  bridge->onMessage(JS::Object{{"smc", JS::Object{{"a", 1}}}});
  EXPECT_EQ(bridge->pads().table(), table);
}

}  // namespace
}  // namespace marovek::bridge::test

// One deck-state flush per deck (deck object, compact text, Base64 and framing, the pass over
// the outputs), with the share of each step; and Base64 against OpenSSL's EVP_EncodeBlock on
// the same bytes, reported as a ratio (above 1: ours is slower).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <string>

#include "shared/Base64.h"
#include "tools/core/Core.h"

namespace marovek {
namespace {

using Clock = std::chrono::steady_clock;

double ns(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

// A deck as busy as a loaded track makes it: every optional value present.
std::shared_ptr<Core> busyCore() {
  auto core = Core::create("bench", false, false);
  for (int i = 0; i < DECKS; ++i) {
    Deck& d = *core->decks[i];
    d.title = "Strobe (Extended Mix) — Ремикс " + std::to_string(i);
    d.artist = "Artist Name feat. Другой";
    d.file = "/Users/dj/Music/Tracks/strobe-" + std::to_string(i) + ".mp3";
    d.pos = 123.456789;
    d.length = 634.2;
    d.bpm = 127.99;
    d.pitch = 1.25;
    // Slots 0, 1, 3, 4 and 6 are set, and text and cueMs below fill the same five, so a change to
    // one of these lists belongs in all three.
    d.set = {1, 1, 0, 1, 1, 0, 1, 0};
    d.text = {"Intro", "Drop", "", "Break", "Build", "", "Outro", ""};
    d.fileColors = {{0, {204, 0, 0}}, {1, {0, 204, 0}}};
    d.cueMs = {{0, 1500}, {1, 30000}, {3, 61234}, {4, 92000}, {6, 120500}};
    d.speed = 1.0125;
    d.loopLen = 4;
    d.slip = 0;
    d.sync = 1;
    d.upfader = 0.8;
    d.crossfader = 0.5;
    d.fxBeats = 1;
    d.fxAssign = std::vector<double>{1, 0, 1, 0, 0, 0, 0};
    d.fxNames = std::vector<std::string>{"Echo", "Reverb", "Flanger"};
    d.grid = Grid{{{0.5, 0, 128}, {64.5, 136, 127.5}}};
    d.loops = {DeckLoop{0, 4000, 8000, "Intro"}, DeckLoop{1, 64000, 72000, "Loop"}};
    // fileId reads the path, so d.file must be assigned before the wave is made.
    d.wf = std::make_shared<Wave>(Wave{fileId(d.file), 125, 0, {}, {}, {}});
  }
  core->otherRemotes = {"Other Remote"};
  return core;
}

// Five clock readings bound four steps with no gap between them, so the four shares add up to 1.
// Each step works on the result of the one before it.
void BM_DeckStateFlush(benchmark::State& state) {
  auto core = busyCore();
  size_t bytes = 0;
  // The first output adds up sizes and the second only keeps the pointer in use, so the send step
  // holds no real transport.
  core->phone->setOutputs(
      {[&](std::span<const uint8_t> m) { bytes += m.size(); },
       [&](std::span<const uint8_t> m) { benchmark::DoNotOptimize(m.data()); }});
  double build = 0, text = 0, frame = 0, send = 0;
  int deck = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    JS v = core->deckJSON(deck);
    auto t1 = Clock::now();
    std::string s = v.text();
    auto t2 = Clock::now();
    auto m = PhoneOut::deckMessage(s);
    auto t3 = Clock::now();
    core->phone->sysex(m);
    auto t4 = Clock::now();
    build += ns(t1 - t0);
    text += ns(t2 - t1);
    frame += ns(t3 - t2);
    send += ns(t4 - t3);
    deck = (deck + 1) % DECKS;
  }
  const double all = build + text + frame + send;
  const double n = static_cast<double>(state.iterations());
  // The sums are in nanoseconds: 8,000,000 over 1,000 iterations gives 8 µs per deck. The unit set
  // at registration does not scale the counters.
  state.counters["us_per_deck"] = all / n / 1000;
  state.counters["json_share"] = build / all;
  state.counters["text_share"] = text / all;
  state.counters["base64_frame_share"] = frame / all;
  state.counters["send_share"] = send / all;
  state.counters["message_bytes"] = static_cast<double>(bytes) / n;
}
BENCHMARK(BM_DeckStateFlush)->Unit(benchmark::kMicrosecond);

// Ours and OpenSSL's in turns on the same input, so both see the same machine state.
void BM_Base64VsOpenSSL(benchmark::State& state) {
  std::string in(static_cast<size_t>(state.range(0)), '\0');
  // 131 is odd, so the values modulo 256 go through every byte before repeating: 7, 138, 13 and so
  // on.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<char>(i * 131 + 7);
  // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock writes at the
  // end: 900 bytes need 1200 + 1.
  std::string ref((in.size() + 2) / 3 * 4 + 1, '\0');
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // Our time includes making the result string, while OpenSSL writes into the ready buffer. The
    // string is freed after t2, outside both times.
    std::string out = Base64::encode(in);
    benchmark::DoNotOptimize(out.data());
    auto t1 = Clock::now();
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(ref.data()),
                            reinterpret_cast<const unsigned char*>(in.data()),
                            static_cast<int>(in.size()));
    benchmark::DoNotOptimize(n);
    auto t2 = Clock::now();
    ours += ns(t1 - t0);
    theirs += ns(t2 - t1);
  }
  const double it = static_cast<double>(state.iterations());
  state.counters["ours_ns"] = ours / it;
  state.counters["openssl_ns"] = theirs / it;
  state.counters["ratio"] = ours / theirs;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// 900 divides by three and needs no padding; 65536 leaves one byte over, so the padded ending is
// run too.
BENCHMARK(BM_Base64VsOpenSSL)->Arg(900)->Arg(64 * 1024);

}  // namespace
}  // namespace marovek

BENCHMARK_MAIN();

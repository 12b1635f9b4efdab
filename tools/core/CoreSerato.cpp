// Serato's status stream: registrations, pairing, the status dispatch and the playhead.
#include <chrono>
#include <cmath>
#include <cstdio>

#include "platform/Clock.h"
#include "platform/Queue.h"
#include "tools/core/Core.h"
#include "tools/core/host/SeratoHost.h"
#include "tools/core/nav/Lib.h"
#include "tools/core/sensing/JogWatch.h"
#include "tools/core/sensing/TimecodeWatch.h"
#include "tools/core/serato/ArgReaders.h"
#include "tools/core/serato/PlayheadLog.h"

namespace marovek {

using namespace std::chrono_literals;

namespace {

// The sampler's per-slot values, registered for slots 0...7 in group 1.
constexpr std::array<const char*, 4> SAMPLER_ACI = {
    "sample_player_slot_level", "sample_player_slot_mute", "sample_player_slot_loop",
    "sample_player_slot_play_mode"};

// The three integers go out in the order group, deck, slot: reg("loop", 0, 2, 0) gives
// /Register/Status/ACI/loop with 0, 2, 0.
OSCMessage reg(std::string_view name, int32_t group, int32_t deck, int32_t slot) {
  return OSCMessage("/Register/Status/ACI/" + std::string(name), {group, deck, slot});
}

// A rate measurement agrees with the pitch within this share.
constexpr double RATE_TOLERANCE = 0.004;

}  // namespace

// Lists what a Serato session is asked to report. It reads no state of a core, so the list is the
// same for every session that subscribes.
std::vector<OSCMessage> Core::registrations() {
  std::vector<OSCMessage> out;
  for (const auto& [name, count] : ACI_SLOTS)
    for (int d = 0; d < DECKS; ++d)
      for (int s = 0; s < count; ++s) out.push_back(reg(name, 0, d, s));
  for (auto name : ACI_DECK)
    for (int d = 0; d < DECKS; ++d) out.push_back(reg(name, 0, d, 0));
  for (auto name : {"loop", "loop_length"})
    for (int d = 0; d < DECKS; ++d) out.push_back(reg(name, 0, d, 0));
  // For group 1 the sampler slot travels in the deck position and the last number stays 0; four
  // names times eight slots make 32 messages.
  for (auto name : SAMPLER_ACI)
    for (int s = 0; s < 8; ++s) out.push_back(reg(name, 1, s, 0));
  out.push_back(reg("sample_player_bank_select", 0, 0, 0));
  for (int u = 0; u < FX_UNITS; ++u) out.push_back(reg("effect_bank_beats_multiplier", 4, u, 0));
  // Group 4 puts the effect unit in the deck position. Channels run from 0 to 6 inclusive, seven
  // per unit, while effect_select below counts from 1 to 3.
  for (int u = 0; u < FX_UNITS; ++u)
    for (int c = 0; c <= 6; ++c) out.push_back(reg("effect_bank_channel_assign", 4, u, c));
  for (int u = 0; u < FX_UNITS; ++u)
    for (int k = 1; k <= 3; ++k) out.push_back(reg("effect_select", 4, u, k));
  for (auto name : {"sample_player_master_output_select", "sample_player_volume",
                    "num_decks_displayed", "library_prepare_tab"})
    out.push_back(reg(name, 0, 0, 0));
  return out;
}

// Connects the session's events to this core. The callbacks are stored in serato, which the core
// holds, so they capture the core weakly and do nothing once it is gone.
void Core::installSerato() {
  std::weak_ptr<Core> weak = weak_from_this();
  serato->onSubscribe = [weak](RemoteSession& session) {
    if (!weak.lock()) return;
    for (const auto& m : registrations()) session.send(m);
  };
  serato->onStatus = [weak](const OSCMessage& m) {
    if (auto self = weak.lock()) self->status(m);
  };
  serato->onDeckChange = [weak](int slot, const std::optional<Track>& track) {
    if (auto self = weak.lock()) self->deckChange(slot, track);
  };
  serato->onPaired = [weak] {
    if (auto self = weak.lock()) self->onSeratoPaired();
  };
  serato->onDisconnected = [weak] {
    if (auto self = weak.lock()) self->log("Serato отключился");
  };
}

void Core::onSeratoPaired() {
  std::optional<SeratoHost::App> app;
  std::optional<SeratoHost::Proc> proc;
  if (host) {
    app = host->runningApp();
    proc = host->process();
  }
  // Cleared when there is no host or no process was found, so a pid from an earlier pairing never
  // lingers.
  pairedPid = proc ? std::optional(proc->pid) : std::nullopt;
  std::string line = "Serato подключился";
  if (app) line += " — Serato DJ Pro " + app->version + " (" + app->path + ")";
  log(line);
  // Marks every deck for sending again, since what the phones show may date from before this
  // connection.
  for (int d = 0; d < DECKS; ++d) phone->dirty(d);
  if (lib) lib->seratoConnected();
  sampler->readNames();
}

std::optional<int64_t> Core::rawIndex(const OSCMessage& m) {
  if (m.args.empty()) return std::nullopt;
  if (auto* i = std::get_if<int32_t>(&m.args[0])) return *i;
  if (auto* f = std::get_if<float>(&m.args[0])) {
    double v = *f;
    // The upper bound is exclusive because 2^63 exists as a double but does not fit int64_t, and
    // casting it would be undefined.
    if (std::isfinite(v) && v == std::trunc(v) && v >= -9223372036854775808.0 &&
        v < 9223372036854775808.0)
      return static_cast<int64_t>(v);
  }
  return std::nullopt;
}

void Core::status(const OSCMessage& m) {
  if (m.address.starts_with("/Status/ACI/")) {
    aciStatus(m);
  } else if (m.address == "/Status/Deck/Playhead") {
    playhead(m);
  } else if (m.address.find("/Deck/Song/") != std::string::npos) {
    auto d = rawIndex(m);
    if (d && *d >= 0 && *d < DECKS) decks[*d]->loadedAt = nowMs();
  }
}

// Takes one playhead report: deck index, position in seconds and, optionally, speed. The new
// position and time are stored first because the steps below, rateCheck() included, read them from
// the deck; prev keeps the old position for the jump tests.
void Core::playhead(const OSCMessage& m) {
  auto index = rawIndex(m);
  if (!index || *index < 0 || *index >= DECKS) return;
  const int d = static_cast<int>(*index);
  Deck& deck = *decks[d];
  const double prev = deck.pos;
  deck.pos = num0(argAt(m, 1));
  deck.posAt = nowMs();
  // A report without a third argument clears the speed instead of leaving an older one in force.
  deck.speed = m.args.size() >= 3 ? std::optional(num0(argAt(m, 2))) : std::nullopt;
  const double pos = deck.pos;

  PlayheadLog& debug = PlayheadLog::shared();
  if (debug.open()) debug.write(deck.posAt, d, m);

  // A stopped deck nudged forward shows as moving for a moment; the resend ends that.
  if (deck.play == 0 && prev < pos && pos < prev + 0.5) {
    deck.movingAt = deck.posAt;
    std::weak_ptr<Core> weak = weak_from_this();
    // The timer marks the deck again even if no further report arrives, so the moving state does
    // not stay on the phone.
    Queue::main().asyncAfter(320ms, [weak, d] {
      if (auto self = weak.lock()) self->phone->dirty(d);
    });
  } else if (pos < prev) {
    // Any step backwards ends the moving mark, whether the deck plays or not.
    deck.movingAt = 0;
  }

  // A jump back by about the loop's length is the loop wrapping: its start is where it landed.
  if (deck.loopOn && deck.play != 0 && pos < prev - 0.05 && deck.loopRegion) {
    // For a region of 10 to 18 s, a jump from 17.98 to 10.5 covers 7.48 s, within 4 s of the
    // length 8, and lands past 10.15, so the region becomes 10.45 to 18.45. A landing between 9.98
    // and 10.15 fits the known start and changes nothing.
    auto [s, e] = *deck.loopRegion;
    double len = e - s;
    if (std::abs(prev - pos - len) < std::max(0.5 * len, 0.3) && (pos < s - 0.02 || pos > s + 0.15))
      deck.loopRegion = Deck::Region{pos - 0.05, pos - 0.05 + len};
  }

  // Waits for a report more than 40 ms after the trigger, then counts back to where it happened:
  // on a playing deck at 30.06 s, 60 ms after the trigger, 30.00 is stored. A stopped deck's
  // position is taken as it is, and the result is never below 0.
  if (deck.pendingTrig && nowMs() - deck.pendingTrig->t > 40) {
    double p = pos;
    if (deck.play != 0) p = pos - (nowMs() - deck.pendingTrig->t) / 1000;
    deck.trigSec[deck.pendingTrig->s] = std::max(p, 0.0);
    deck.pendingTrig.reset();
  }

  if (jogWatch)
    jogWatch->reportLive(d, pos, deck.posAt, deck.speed, deck.play != 0, deck.pitch,
                         deck.hasTrack || !deck.file.empty());
  if (dvs) dvs->report(d, pos, deck.posAt);
  rateCheck(d);
  if (onPlayhead) onPlayhead(d);
  phone->dirty(d);
}

// Compares how far the deck moved with what its pitch predicts, over stretches of at least 4 s of
// steady play. A stop, a pitch change or a jump starts a new stretch from the current report.
void Core::rateCheck(int d) {
  const Deck& deck = *decks[d];
  auto restart = [&] { rateFrom[d] = RateFrom{deck.pos, deck.posAt, deck.pitch}; };
  auto anchor = rateFrom.find(d);
  if (deck.play == 0 || anchor == rateFrom.end() || anchor->second.pitch != deck.pitch)
    return restart();
  const RateFrom from = anchor->second;
  double dt = (deck.posAt - from.t) / 1000;
  if (dt <= 0) return restart();
  // At pitch +2 the factor k is 1.02, so 4 s should move 4.08 s. If 4.10 s were covered, observed
  // is 1.025 and err about 0.0049, above the tolerance, so the stretch counts as a mismatch.
  double k = 1 + deck.pitch / 100;
  double moved = deck.pos - from.pos;
  // Written as a negated comparison so that NaN also restarts the stretch. A drift of 0.25 s or
  // more is treated as a jump, not as a rate error.
  if (!(std::abs(moved - dt * k) < 0.25)) return restart();
  if (dt < 4) return;

  // The next stretch begins at this report, so stretches follow each other without overlap.
  restart();
  RateStat& stat = rateStat[d];
  ++stat.n;
  double observed = moved / dt;
  double err = std::abs(observed / k - 1);
  if (err <= RATE_TOLERANCE) ++stat.ok;

  // The first finished stretch only starts the clock. Later ones log the totals once more than ten
  // minutes have passed, and the counts then begin again from zero.
  auto summary = rateSummaryAt.find(d);
  if (summary == rateSummaryAt.end()) {
    rateSummaryAt[d] = deck.posAt;
  } else if (deck.posAt - summary->second > 600000) {
    log("дека " + std::to_string(d + 1) + ": ход Serato против питча — совпал в " +
        std::to_string(stat.ok) + " из " + std::to_string(stat.n) +
        " замеров (≥4 с ровной игры, ±0,4 %)");
    stat = RateStat{};
    summary->second = deck.posAt;
  }

  // Each deck logs a mismatch at most once a minute; those in between still count in the summary.
  auto logged = rateLogged.find(d);
  if (err > RATE_TOLERANCE && (logged == rateLogged.end() || deck.posAt - logged->second > 60000)) {
    rateLogged[d] = deck.posAt;
    char text[256];
    std::snprintf(text, sizeof text,
                  "дека %d: Serato идёт ×%.4f, а по питчу ×%.4f (pitch %.2f %%, диапазон %.0f, "
                  "keylock %.0f)",
                  d + 1, observed, k, deck.pitch, deck.pitchRange, deck.keylock);
    log(text);
  }
}

}  // namespace marovek

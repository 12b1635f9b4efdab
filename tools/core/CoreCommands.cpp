// The phone's commands: library steps, pitch and seek through the remote session, presets,
// pad tables, step-sequencer messages and note detection near a hot cue.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/NetAddress.h"
#include "platform/Socket.h"
#include "tools/core/Core.h"
#include "tools/core/phone/PhoneMessage.h"
#include "tools/core/serato/RemoteSession.h"
#include "tools/media/Utf.h"

namespace marovek {

namespace {

using Kind = PhoneMessage::Kind;

constexpr uint16_t KEYS_PORT = 47402;
// For this long after a step, tempoStep builds on the pitch it last sent instead of the deck's
// reading, so quick steps add up even if the reading lags.
constexpr double TEMPO_HOLD_MS = 3000;
// The same idea for seekBy on a paused deck: seeks closer together than this continue from the
// last target.
constexpr double SEEK_CHAIN_MS = 500;
constexpr double SEEK_LOG_GAP_MS = 2000;
// A longer seek is refused outright, not shortened to this.
constexpr double SEEK_MAX_S = 2;

std::string deckName(int deck) { return std::to_string(deck + 1); }

// Callers scale value to 0..1 first: a pitch over its full range, a seek over the track's length.
OSCMessage slider(const char* name, int deck, float value) {
  return OSCMessage(std::string("/Control/ACI/") + name,
                    {int32_t{0}, int32_t(deck), int32_t{0}, value});
}

std::string fixed3(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

}  // namespace

// Runs one phone message from the cable or Wi-Fi; from names the sender. Each case checks the
// length it needs before reading its bytes, and an unset handler makes the command do nothing.
void Core::phoneCommand(std::span<const uint8_t> m, const std::string& from) {
  const size_t count = m.size();
  if (count < 4 || m[3] < 17 || m[3] > 46) return;
  auto b = [&](size_t i) { return static_cast<int>(m[i]); };
  // Two 7-bit bytes, high one first: 1 and 5 give 133. Without both bytes the row is -1.
  const int row = count >= 6 ? (b(4) << 7) | b(5) : -1;
  auto payloadText = [&] { return Utf::fromUtf8(PhoneMessage::payload(m)); };
  // A step-sequencer payload must be canonical Base64 of well-formed UTF-8 JSON.
  auto seqValue = [&]() -> std::optional<JS> {
    auto raw = PhoneMessage::payload(m);
    // Decoding alters ill-formed text, so any difference from the raw bytes means the payload was
    // not well-formed.
    if (Utf::fromUtf8(raw) != raw) return std::nullopt;
    return JS::parse(raw);
  };

  switch (m[3]) {
    case Kind::libraryTab:
      if (libTab)
        libTab();
      else
        keys("tab");
      break;
    case Kind::presetSave: {
      if (count < 10 || b(4) >= DECKS) return;
      // Four 7-bit groups, lowest first, make a 28-bit mask of which bits 0 to 24 are used.
      const uint32_t mask =
          (b(6) & 0x7F) | (b(7) & 0x7F) << 7 | (b(8) & 0x7F) << 14 | (uint32_t(b(9) & 0x7F) << 21);
      // Bit i stands for the shift i - 12. Bytes 1, 0x20, 0, 0 set bits 0 and 12 and so give -12
      // and 0.
      std::vector<int> k;
      for (int i = 0; i <= 24; ++i)
        if (mask >> i & 1) k.push_back(i - 12);
      std::optional<int> note;
      // Optional byte; 12 and above count as no note.
      if (count > 10 && b(10) < 12) note = b(10);
      savePreset(b(4), b(5) & 7, k, note);
      break;
    }
    case Kind::detectCue: {
      if (count < 5 || b(4) >= DECKS) return;
      const int cue = count >= 6 ? b(5) & 7 : 7;
      // Held to 0..2 because detectCue uses it as an index without checking; a missing or larger
      // value becomes 0.
      const int focus = count >= 7 && b(6) < 3 ? b(6) : 0;
      detectCue(b(4), cue, focus);
      break;
    }
    case Kind::smcTablePlain:
      smcTable(payloadText(), from);
      break;
    case Kind::smcTableDeflated: {
      auto raw = inflateRaw(PhoneMessage::payload(m));
      if (!raw) {
        log("SMC-PAD: таблица не распаковалась");
        return;
      }
      smcTable(Utf::fromUtf8(*raw), from);
      break;
    }
    case Kind::seqPatternEdit:
    case Kind::seqBankUpload: {
      auto v = seqValue();
      if (!v) {
        log("STEP SEQ: плохой паттерн");
        return;
      }
      // Both kinds share the decoding and the error line; only the handler differs.
      auto& fn = m[3] == Kind::seqPatternEdit ? seqEdit : seqUpload;
      if (fn) fn(*v);
      break;
    }
    case Kind::seqRun:
      if (runSeq) runSeq(count > 4 && b(4) == 1);
      break;
    case Kind::stateRequest:
      if (stateRequest) stateRequest();
      break;
    case Kind::libraryOpen:
      if (libOpen) libOpen(from, count > 4 && b(4) == 1);
      break;
    case Kind::libraryGotoTrack:
      if (libGoto) libGoto(row);
      break;
    case Kind::libraryGotoCrate:
      if (libGotoCrate) libGotoCrate(row);
      break;
    case Kind::seekNudge: {
      if (count < 7 || b(4) > 1) return;
      // A nudge is for a paused deck only; the deck number was checked above, so the index holds.
      if (decks[b(4)]->play != 0) return;
      // A 14-bit count of milliseconds offset by 8192, in seconds: bytes 64, 0 give 0 and 65, 0
      // give 0.128. The format reaches about 8 s either way, but seekBy refuses more than 2.
      seekBy(b(4), ((b(5) & 0x7F) * 128 + (b(6) & 0x7F) - 8192) / 1000.0);
      break;
    }
    case Kind::pitchReset: {
      if (count < 5 || b(4) > 1 || !paired() || !serato->session) return;
      const int deck = b(4);
      serato->session->send(slider("pitch_slider", deck, 0.5f));
      // Without this a step within the hold time would start from the pitch before the reset.
      tempoLast[deck] = Tempo{0, nowMs()};
      log("питч деки " + deckName(deck) + " → 0 %");
      break;
    }
    case Kind::pitchNudge:
      if (count < 5 || b(4) > 1) return;
      tempoStep(b(4), count >= 6 && b(5) != 0 ? 0.03 : -0.03);
      break;
    case Kind::libraryToggleCrate:
      if (libToggleCrate) libToggleCrate(row);
      break;
    case Kind::librarySearch:
      if (libSearch) libSearch(payloadText());
      break;
    case Kind::libraryGotoPrepare:
      if (libPrepare) libPrepare(row);
      break;
    case Kind::libraryAddPrepare:
      if (libPrep) libPrep();
      break;
    default:
      break;
  }
}

// Moves a deck's pitch by delta percent, relative to the last value sent while that is recent. A
// zero or non-finite delta and an unpaired session leave everything untouched.
void Core::tempoStep(int deck, double delta) {
  if (deck < 0 || deck >= DECKS || !paired() || !serato->session || delta == 0 ||
      !std::isfinite(delta))
    return;
  const Deck& d = *decks[deck];
  // 8 percent stands in while the deck has no range.
  const double range = d.pitchRange > 0 ? d.pitchRange : 8.0;
  const double now = nowMs();
  double base = d.pitch;
  if (auto it = tempoLast.find(deck); it != tempoLast.end() && now - it->second.t < TEMPO_HOLD_MS)
    base = it->second.p;
  // Rounding to thousandths keeps repeated small steps from gathering floating-point error.
  double p = std::round((base + delta) * 1000) / 1000;
  p = std::clamp(p, -range, range);
  tempoLast[deck] = Tempo{p, now};
  // The range maps to 0..1 with zero pitch in the middle: at range 8, a pitch of 4 gives 4 / 16 +
  // 0.5 = 0.75.
  serato->session->send(slider("pitch_slider", deck, static_cast<float>(p / (2 * range) + 0.5)));
  if (!tempoLogged) {
    tempoLogged = true;
    log("TEMPO: дека " + deckName(deck) + " питч → " + JS::number(p) + " % (дробью через Remote)");
  }
}

// Returns the start and target in seconds, or nothing when no seek was sent.
std::optional<std::pair<double, double>> Core::seekBy(int deck, double delta) {
  if (deck < 0 || deck >= DECKS || !paired() || !serato->session) return std::nullopt;
  const Deck& d = *decks[deck];
  // Written as a negation so that a NaN length is refused too; a positive length is needed for the
  // division below.
  if (!(d.length > 0) || !std::isfinite(delta) || std::fabs(delta) > SEEK_MAX_S)
    return std::nullopt;
  const double now = nowMs();
  double from = d.pos;
  // The last reading is carried forward to now at the pitched rate: 500 ms at +4 percent adds 0.52
  // s.
  if (d.play != 0 && d.posAt != 0) from += (now - d.posAt) / 1000 * (1 + d.pitch / 100);
  if (d.play == 0)
    if (auto it = seekLast.find(deck); it != seekLast.end() && now - it->second.at < SEEK_CHAIN_MS)
      from = it->second.t;
  const double to = std::max(std::min(from + delta, d.length), 0.0);
  seekLast[deck] = Seek{to, now};
  serato->session->send(slider("seek", deck, static_cast<float>(to / d.length)));
  auto& at = seekLogAt[deck];  // an absent entry counts as 0
  if (now - at > SEEK_LOG_GAP_MS)
    log("SEEK: дека " + deckName(deck) + " " + fixed3(from) + " → " + fixed3(to) + " с");
  // Set on every seek, logged or not, so a steady run logs its first seek only and a new line
  // needs a pause of over two seconds.
  at = now;
  return std::make_pair(from, to);
}

void Core::savePreset(int deck, int cue, const std::vector<int>& k, std::optional<int> note) {
  if (deck < 0 || deck >= DECKS) return;
  savePresetFile(decks[deck]->file, cue, k, "дека " + deckName(deck), note);
}

void Core::keys(std::string_view text) {
  // Parsed on the first call and kept for all later ones.
  static const std::optional<NetAddress> to = NetAddress::parse("127.0.0.1", KEYS_PORT);
  if (!to) return;
  const int fd = Socket::udp(AF_INET);
  if (fd < 0) return;
  (void)Socket::sendTo(fd, text, *to);
  ::close(fd);
}

}  // namespace marovek

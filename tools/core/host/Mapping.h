#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

// The fixed MIDI addresses through which the system drives Serato, and the mapping document
// that binds them to Serato's controls. Every sender (function table, library navigator,
// Bridge start-up table, mapping merge) builds its messages from these constants, so the
// document and the senders cannot drift apart.
//
// Channels are 1-based (1 to 16); a sender puts channel - 1 into the status byte. A family
// constant is the first number of a run of consecutive numbers: member k uses first + k,
// except the effect families, whose formulas are given beside them.
namespace marovek::Mapping {

// Decks 1 to 4 in this order; deliberately not 11 to 14.
inline constexpr std::array<int, 4> DECK_CHANNELS{14, 15, 11, 9};
// Sampler, effects, library, crossfader and quantize.
inline constexpr int GLOBAL_CHANNEL = 13;

// Application version declared by the document's root element; the leading blank is part of it.
inline constexpr std::string_view APP = " 4.0.10.213";

// Per-deck numbers, identical on every deck channel. Notes unless named ...CC.
// Unbound: notes 61, 69-72, 126, 127; controllers 0 and 8-127.
namespace N {
inline constexpr int loopSlotSet = 0;  // 8: slots 0-7
inline constexpr int loopClear = 8;    // 6: slots 0-5
inline constexpr int bendDown = 14;
inline constexpr int bendUp = 15;
inline constexpr int slotLoop = 16;    // 8
inline constexpr int slotReloop = 24;  // 8
inline constexpr int reloopExit = 32;
inline constexpr int loopHalf = 33;
inline constexpr int loopDouble = 34;
inline constexpr int autoLoop = 35;
inline constexpr int cue = 36;        // 8: hot cue k + 1
inline constexpr int cueDelete = 44;  // 8
inline constexpr int stem = 52;       // 4: stem k on or off
inline constexpr int stemFx = 56;     // 4
inline constexpr int instantDouble = 60;
inline constexpr int play = 62;
inline constexpr int jumpBack = 63;
inline constexpr int jumpFwd = 64;
inline constexpr int loadTrack = 65;
inline constexpr int silentCue = 66;
inline constexpr int muteTest = 67;  // bound only in the test document
inline constexpr int syncOff = 68;
inline constexpr int slip = 73;
inline constexpr int keylock = 74;
inline constexpr int sync = 75;
inline constexpr int jumpSizeDown = 76;
inline constexpr int jumpSizeUp = 77;
inline constexpr int cueButton = 78;
inline constexpr int keySync = 79;
inline constexpr int roll = 80;       // 13: roll lengths 0-12
inline constexpr int loopLock = 93;   // 8
inline constexpr int keyShift = 101;  // 25: key shift k - 12, so note 113 is 0

inline constexpr int filterCC = 1;
inline constexpr int pitchCC = 2;  // 7-bit; 14-bit in the test document
inline constexpr int volumeCC = 3;
inline constexpr int stemGainCC = 4;  // 4: stem k level
}  // namespace N

// Global numbers, on GLOBAL_CHANNEL only. Effect unit u is 0 or 1, sampler slot s 0 to 7.
// Unbound: notes 5, 6, 12-15, 22, 23, 29-35, 50, 51, 124-127; controllers other than 20-26,
// 30, 31 and 40-48. Note 48 and controller 48 are different controls.
namespace G {
inline constexpr int fxAssign = 0;    // 7u + k, k = 0-4: unit 1 starts at 7, not 5
inline constexpr int sampleOut = 16;  // 6: outputs 1, 2, 3, 4, A, M
inline constexpr int fxBank = 24;     // 4: banks A-D; fxBank + 4 saves the bank
inline constexpr int sample = 36;     // 8
inline constexpr int bank = 44;       // 4: sampler banks A-D
inline constexpr int libTab = 48;
inline constexpr int prepareTab = 49;
inline constexpr int fxEnable = 52;  // 52 + 3u + k, k = 0-2
inline constexpr int fxTap = 58;     // 58 + u
inline constexpr int libUp = 60;
inline constexpr int libDown = 61;
inline constexpr int prepare = 62;
inline constexpr int quantize = 63;          // all four decks
inline constexpr int sampleMute = 64;        // 8
inline constexpr int sampleLoop = 72;        // 8
inline constexpr int sampleStop = 80;        // 8
inline constexpr int sampleMode = 88;        // 8
inline constexpr int fxBeats = 96;           // 96 + 2u + k: k = 0 fewer beats, k = 1 more
inline constexpr int sampleNudgeDown = 100;  // 8
inline constexpr int sampleNudgeUp = 108;    // 8
inline constexpr int samplePlayFrom = 116;   // 8

inline constexpr int fxDepthCC = 20;  // 20 + 3u + k, k = 0-2, ordered as fxEnable
inline constexpr int libJumpCC = 26;  // relative, two's complement
inline constexpr int crossfaderCC = 30;
inline constexpr int sortCC = 31;
inline constexpr int sampleLevelCC = 40;  // 8
inline constexpr int samplerVolumeCC = 48;
}  // namespace G

// Optional parts of the document. Value-initialised it is the default selection.
struct Groups {
  bool cue = true;
  bool pitch = true;
  bool loop = true;
  bool nudge = true;
  bool library = true;
  bool test = false;
};

// The beat-jump-size control: its Serato name and the values that notes jumpSizeDown and
// jumpSizeUp send to it. The texts are views: keep them alive across buildXml.
struct JumpSize {
  std::string_view el;
  std::string_view dn;
  std::string_view up;
};
inline constexpr JumpSize JUMP_SIZE{"beat_jump_shift_selected_step", "backward", "forward"};

// The whole mapping document, ASCII with line feeds. Deterministic: equal arguments give
// byte-identical text. No jump size leaves notes jumpSizeDown and jumpSizeUp unbound.
std::string buildXml(const std::optional<JumpSize>& jump = JUMP_SIZE, const Groups& groups = {});

}  // namespace marovek::Mapping

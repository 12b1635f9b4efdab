#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/serato/DeckLoop.h"
#include "tools/core/serato/Detect.h"
#include "tools/core/serato/Wave.h"
#include "tools/media/Grid.h"

namespace marovek {

// Number of decks the core models; deck numbers run 0...3 everywhere in the core.
inline constexpr int DECKS = 4;
// Serato effect units whose state is followed.
inline constexpr int FX_UNITS = 2;
// After a track change, hot-cue and loop reports within this many ms are the track's saved
// state rather than the DJ's edits.
inline constexpr double LOAD_WINDOW_MS = 1500.0;
// Version of the waveform data the phone is told with the deck state.
inline constexpr int WF_VERSION = 9;

using Rgb = std::array<int, 3>;
// Default hot-cue pad colours, by slot.
inline constexpr std::array<Rgb, 8> SLOT_COLORS = {{{204, 0, 0},
                                                    {204, 136, 0},
                                                    {0, 0, 204},
                                                    {204, 204, 0},
                                                    {0, 204, 0},
                                                    {204, 0, 204},
                                                    {0, 204, 204},
                                                    {136, 0, 204}}};

// Per-deck control-interface values that land directly in a deck field (setDeckAci).
inline constexpr std::array<std::string_view, 13> ACI_DECK = {"bpm",
                                                              "pitch",
                                                              "pitch_range",
                                                              "song_length",
                                                              "keylock",
                                                              "play",
                                                              "absolute_key_shift",
                                                              "auto_loop_length_index",
                                                              "slip_mode",
                                                              "sync",
                                                              "upfader",
                                                              "crossfader",
                                                              "quantize"};

// Per-deck control-interface values with one value per slot, and how many slots are followed.
struct AciSlots {
  std::string_view name;
  int slots;
};
inline constexpr std::array<AciSlots, 9> ACI_SLOTS = {{{"cue_point_set", 8},
                                                       {"cue_point", 8},
                                                       {"cue_point_text_display", 8},
                                                       {"codfather_st", 4},
                                                       {"codfather_fx", 4},
                                                       {"codfather_gain", 4},
                                                       {"beat_jump_step", 11},
                                                       {"slot_loop_lock", 8},
                                                       {"loop_text_display", 8}}};

// 14-bit identifier of a path (over its UTF-16 code units); the phone tells waveforms apart
// by it.
int fileId(std::string_view path);

// What the core knows of one of Serato's decks: Serato's reports, what the file says, what
// the core learns by watching and what it computes. Fields marked "per track" are reset by
// a track load. Times are nowMs() milliseconds; positions seconds of track time.
// Main queue only; other queues get copies.
class Deck {
 public:
  struct Region {
    double s = 0, e = 0;
    bool operator==(const Region&) const = default;
  };
  struct Trigger {
    int s = 0;     // hot-cue slot
    double t = 0;  // press time
    bool operator==(const Trigger&) const = default;
  };

  std::string title;              // per track
  std::string artist;             // per track
  std::string file;               // absolute path of the loaded file, empty without one; per track
  double loadedAt = 0;            // last track change: start of the load window
  std::map<int, Rgb> fileColors;  // hot-cue slot colours from the file; per track
  std::set<int> fresh;            // slots set by the DJ after the load window; per track
  bool hasTrack = false;
  std::array<int, 8> set{};
  std::array<int, 8> pressed{};
  std::array<std::string, 8> text;
  std::array<double, 4> stems{};
  std::array<double, 4> stemFx{};
  std::array<double, 4> stemGain{0.5, 0.5, 0.5, 0.5};
  std::optional<double> speed;
  double pos = 0;
  double posAt = 0;
  double movingAt = 0;  // last small forward step while stopped; 0 after a step back
  double play = 0;      // 1 playing, 0 stopped
  double bpm = 0;       // Serato's tempo, pitch included
  double pitch = 0;     // percent
  double pitchRange = 8;
  double length = 0;
  double keylock = 0;
  std::shared_ptr<const Wave> wf;
  double tagBpm = 0;            // per track
  std::string tagKey;           // per track
  std::vector<DeckLoop> loops;  // per track
  std::array<int, 8> loopLock{};
  bool loopOn = false;
  std::optional<double> loopLenIdx;
  std::optional<Region> loopRegion;  // estimated bounds of the active loop; per track
  std::array<std::string, 8> loopText;
  double quantize = 0;
  double keyShift = 0;
  double jumpStep = -1;
  std::optional<double> loopLen;  // auto_loop_length_index
  std::optional<double> slip;
  std::optional<double> sync;
  std::optional<double> upfader;
  std::optional<double> crossfader;
  std::optional<double> fxBeats;                    // effect unit k's, on deck k
  std::optional<std::vector<double>> fxAssign;      // effect unit k's 7 slot flags, on deck k
  std::optional<std::vector<std::string>> fxNames;  // effect unit k's 3 effects, on deck k
  std::map<int, double> cueMs;         // hot-cue positions from the file, ms; per track
  std::map<int, double> trigSec;       // hot-cue positions learned from Serato, s; per track
  std::optional<Trigger> pendingTrig;  // per track
  std::optional<Detect> detect;        // per track
  std::optional<Grid> grid;            // per track
  double histSecs = 0;                 // per track
  bool histDone = false;               // per track

  // Hot cue i in seconds: the file's position, else the learned one.
  std::optional<double> cueSec(int i) const;
  // The playhead extrapolated to now while playing.
  double posNow() const;
  // One beat in seconds of track time; none without a tempo.
  std::optional<double> beatSec() const;
  // t moved to the nearest beat (halves away from zero); t itself without a tempo.
  double snapBeat(double t) const;
  // Length of an auto loop of length index idx (5 is one beat); none without a tempo.
  std::optional<double> loopSec(double idx) const;
  // Colour of hot-cue pad i (0...7), none for an empty slot.
  std::optional<Rgb> padColor(int i) const;
  // Stores one ACI_DECK value; other names are ignored.
  void setDeckAci(std::string_view name, double value);

 private:
  // The track's own tempo (pitch taken out); the grid's at posNow() when there is one.
  std::optional<double> tempo(bool withGrid) const;
};

}  // namespace marovek

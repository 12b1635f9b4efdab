#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/midi/MidiClient.h"

namespace marovek {

class Queue;
class TimerSource;

// Follows the jog wheels of the DJ's MIDI controllers and turns them into a low-latency
// platter position for the phone. It learns by itself which relative controller stream moves
// which deck (correlating tick counts with Serato's position changes while a paused deck is
// scratched), runs a small estimator per deck between Serato's reports and sends deckPosition
// messages; it also relays Serato's own reports while a deck runs off its motor rate.
//
// Threads: everything runs on `queue` ("marovek.jog"); a passive instance has none and runs
// `reportLive` on the caller's thread.
class JogWatch : public std::enable_shared_from_this<JogWatch> {
 public:
  static constexpr int DECKS = 4;

  struct Map {
    std::string src;
    int ch = 0;
    int cc = 0;
    bool off64 = false;
    double k = 0;
    std::optional<int> touch;
    friend bool operator==(const Map&, const Map&) = default;
  };
  struct Tick {
    double t = 0;
    int raw = 0;
  };
  struct Stream {
    int64_t edge = 0, mid = 0, total = 0;
    std::deque<Tick> ticks;
    int64_t cumA = 0, cumB = 0;
    double lastT = 0;
  };
  struct NoteEvent {
    double t = 0;
    bool on = false;
  };
  struct Anchor {
    double t = 0, pos = 0;
    int64_t cumA = 0, cumB = 0;
  };
  struct Fit {
    double sxy = 0, sxx = 0, syy = 0;
    int64_t n = 0;
  };
  struct Snap {
    bool play = false;
    double pitch = 0, pos = 0, posAt = 0;
    bool has = false;
  };
  struct TV {
    double t = 0, v = 0;
  };
  struct Est {
    bool active = false;
    double pos = 0, corr = 0, corrTarget = 0, lastMove = 0;
    bool held = false, wasHeld = false, spinning = false;
    std::deque<TV> msgs, vHist, hist;  // hist: (t, pos)
    double motorFrom = 0, sentAt = 0, lastT = 0;
  };
  struct Rep {
    double t = 0, pos = 0;
  };

  std::function<bool(int)> playOf = [](int) { return false; };
  std::function<double(int)> pitchOf = [](int) { return 0.0; };
  std::function<std::optional<double>(int)> posNowOf = [](int) -> std::optional<double> {
    return std::nullopt;
  };
  std::function<void(const std::vector<uint8_t>&)> sink = [](const std::vector<uint8_t>&) {};
  std::function<double()> clock;
  double sendEvery = 16;
  std::function<bool(int)> external = [](int) { return false; };
  std::FILE* jlog = nullptr;
  double lastStep = 0;
  double corrGain = 0.6;
  double corrTau = 50;
  std::shared_ptr<MidiClient> client;
  MidiRef inp = 0;
  std::set<MidiRef> conn;
  std::map<MidiRef, std::string> names;
  std::shared_ptr<TimerSource> scanTimer, tick;
  std::function<void(std::string_view)> log = [](std::string_view) {};
  // Lines of the maps' reading at construction, written once `log` is set (at start()).
  std::vector<std::string> loadLines;
  std::shared_ptr<Queue> queue;
  std::array<Snap, DECKS> snap{};
  std::map<int, Map> maps;
  std::map<std::string, Stream> streams;
  std::map<std::string, std::deque<NoteEvent>> notes;
  std::map<int, std::map<std::string, Fit>> fits;
  std::map<int, Rep> lastRep;
  std::map<int, double> playAt;
  std::map<int, std::map<std::string, Anchor>> anchors;
  std::map<int, double> savedK;  // k of each map as loaded or last said
  bool unsaved = false;          // the last save failed: tried again at each scan
  std::array<Est, DECKS> est{};
  std::map<int, double> relayUntil, relayV;
  std::map<int, std::deque<Rep>> relayHist;

  // The jog-maps.json path in the support folder.
  static std::string FILE();
  // MAROVEK_RELAYLAG in seconds, read once; 0 when absent, unparsable or not finite.
  static double relayLag();
  // A number from the environment; absent, unparsable and non-finite values give `dflt`.
  static double envNumber(const char* name, double dflt);

  // A passive instance: no file, no MIDI, no queue; messages arrive through `feed`.
  JogWatch() : JogWatch(false) {}
  // live: also reads the saved maps and works on its own queue.
  explicit JogWatch(bool live);
  virtual ~JogWatch();
  // The core's follower: live, reading its snapshots, sending to `phoneOut`.
  static std::shared_ptr<JogWatch> forCore(
      std::function<void(const std::vector<uint8_t>&)> phoneOut);
  // A live instance: the MIDI client "MAROVEK Jog" with its port "jog in", then the 3 s source
  // scan and the 2 ms estimator tick on `queue`. Call once, on an instance owned by a
  // shared_ptr; a passive instance has nothing to start.
  void start();
  // At quit: a save that failed is tried once more, on the watcher's queue.
  void flush();
  // One source scan (the timer's work, on `queue`).
  void scan();
  JogWatch(const JogWatch&) = delete;
  JogWatch& operator=(const JogWatch&) = delete;

  // One 3-byte MIDI 1.0 channel message from the named source, received at t ms.
  void feed(const std::string& src, const std::vector<uint8_t>& msg, double t);
  void setMap(int deck, const Map& map) { maps[deck] = map; }

  // Serato's playhead status of a deck; on `queue` when there is one.
  virtual void reportLive(int deck, double pos, double t, std::optional<double> speed, bool play,
                          double pitch, bool has);
  void report(int deck, double pos, double t, std::optional<double> speed);
  void activate(int deck, double t);
  void move(int deck, double t, int n, double k);
  void touch(int deck, bool on, double t);
  void step() { step(clock()); }
  void step(double now);
  void send(int deck, double pos, double rate, std::optional<double> at = std::nullopt);

  // The sources a scan connects, in the listing's order, each with the name it is known by:
  // not yet connected, not nameless, not the system's own ("MAROVEK", "KQ ") nor a phone
  // ("iPhone", "iPad"); a name that several present sources share gets " #<hex unique id>".
  static std::vector<std::pair<MidiEndpoint, std::string>> toConnect(
      const std::vector<MidiEndpoint>& present, const std::set<MidiRef>& conn);

  // The saved maps in a file's text: entries keyed by a deck 0..3 with valid fields; a text
  // that is not a JSON object of complete entries gives none.
  static std::optional<std::map<int, Map>> parseMaps(std::string_view text);
  static std::string mapsText(const std::map<int, Map>& maps);

 private:
  void settle(const std::string& key, const Stream& st, double t);
  void learn(int d);
  void findTouch(int d);
  void saveMaps();
  void readMaps();
  void jl(const std::string& text);
  double pitchFactor(int d) { return pitchOf(d) / 100 + 1; }
};

}  // namespace marovek

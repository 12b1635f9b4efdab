#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/midi/MidiClient.h"
#include "shared/JS.h"

namespace marovek {

class TimerSource;

// Follows the EQ knobs (low, mid, high) of every deck on the DJ's mixer or controller, so the
// phone can colour each deck's waveform. Sources are recognised by name through built-in maps
// of known models; any other controller is learned one knob at a time, and learned maps are
// kept in eq-maps.json in the support folder.
//
// Threads: the MIDI receive handler only turns event lists into 3-byte messages and posts them
// to the main queue; everything else runs on the main queue.
class EqWatch : public std::enable_shared_from_this<EqWatch> {
 public:
  struct Band {
    int64_t ch = -1, cc = -1;  // (-1, -1): not learned, never matches
    friend bool operator==(const Band&, const Band&) = default;
  };
  using Entry = std::array<Band, 3>;  // low, mid, high
  using Row = std::array<double, 3>;  // low, mid, high, each 0...1

  struct Profile {
    std::string name;   // built in: the model text looked for; learned: the source name
    bool wide = false;  // 14-bit: most significant on the CC, least on CC + 32
    std::vector<std::optional<Entry>> decks;
    std::optional<std::vector<int>> order;  // entry j drives row order[j]
  };

  struct Learning {
    std::string source;
    int deck = 0;                       // 0...3
    int band = 0;                       // 0 low, 1 mid, 2 high
    double at = 0;                      // nowMs at the start
    std::map<int, std::set<int>> seen;  // learn key (ch * 128 + cc) to the values seen
    std::map<int, int> count;
  };

  std::function<void(std::string_view)> log = [](std::string_view) {};
  std::function<void(int)> onChange = [](int) {};
  std::array<std::optional<Row>, 4> eq;
  std::shared_ptr<MidiClient> client;
  MidiRef inp = 0;
  // The MIDI sources as the system lists them: the client's, or a fixed list in tests.
  std::function<std::vector<MidiEndpoint>()> listing = [] { return std::vector<MidiEndpoint>(); };
  std::map<MidiRef, std::string> conn;  // connected sources and the names they had then
  // Of those, the ones whose connection the MIDI layer refused: asked for again at each scan.
  std::set<MidiRef> unheard;
  std::map<std::string, int> msb;       // "<source> <ch> <cc>" to the last high value
  std::shared_ptr<TimerSource> timer;
  std::optional<Learning> learning;
  std::map<std::string, Profile> learned;
  // Why the last learned knob or forgetting could not be saved; none once a save went well or
  // a new session started. Shown by status, as the learning ends away from any request.
  std::optional<std::string> saveError;

  static const std::vector<Profile>& PROFILES();
  static const Profile& PIONEER();
  static constexpr std::array<int, 4> ORDER_3124{2, 0, 1, 3};
  static std::string FILE();
  // The watcher the MIDI hand-off reaches; set by make().
  static std::weak_ptr<EqWatch> shared;

  // Makes the watcher with its MIDI client "MAROVEK EQ" and input port "eq in" (none when
  // `live` is false, or without a JACK server) and reads the learned maps.
  static std::shared_ptr<EqWatch> make(bool live = true);
  EqWatch() = default;
  ~EqWatch();
  EqWatch(const EqWatch&) = delete;
  EqWatch& operator=(const EqWatch&) = delete;

  // Rescans now and then every 3 s for as long as the watcher lives.
  void start();
  // Connects the sources that a map covers (or that are being learned) and drops the rest.
  void scan();
  // Display names of the MIDI sources, in the system's order, without nameless ones and the
  // system's own ("MAROVEK…").
  std::vector<std::string> sources() const;
  // The map that applies to a source name, if any: its learned map, else the first built-in
  // row found in it (any case), else the fallback for "DDJ-" and "DJM-S" (this case).
  const Profile* profile(const std::string& name) const;
  static const Profile* builtIn(const std::string& name);
  // Starts learning one knob of a source (none: ends the session), then rescans.
  void startLearn(const std::optional<std::string>& source, int deck, int band);
  // Drops the learned map of that exact name, saves and rescans. When the file cannot be
  // written the map stays and the reason is returned.
  std::optional<std::string> forget(const std::string& name);
  // The same for the file alone, while no watcher runs (the MIDI side has not joined yet): the
  // watcher made later reads the file as left here. Lines of the reading go to `log`.
  static std::optional<std::string> forgetSaved(const std::string& name,
                                                const std::function<void(std::string_view)>& log);
  // The reply of GET /eq.
  JS status() const;
  // The row of a deck index as JSON: three numbers, or null. (Inline: the phone's deck JSON
  // reads it without linking the watcher.)
  JS row(int deck) const {
    if (deck < 0 || deck >= static_cast<int>(eq.size()) || !eq[deck]) return JS();
    const Row& r = *eq[deck];
    return JS(JS::Array{JS(r[0]), JS(r[1]), JS(r[2])});
  }

  // One event list's messages (3 bytes each) from the connection `ref`, on the main queue.
  void handle(MidiRef ref, std::span<const uint8_t> bytes);
  // The learned maps in a file's text; malformed parts read as the file format says.
  static std::map<std::string, Profile> parseLearned(std::string_view text);
  // The learned maps as the file holds them.
  static std::string learnedText(const std::map<std::string, Profile>& maps);

 private:
  void control(const std::string& name, int ch, int cc, int v);
  void learnStep(int ch, int cc, int v);
  void loadLearned();
  // Before a change is saved: a file that could not be read is read again, its profiles joining.
  void readAgainIfUnread();
  std::optional<std::string> saveLearned();
  // Lines of the reading at make(), written once `log` is set (at start()).
  std::vector<std::string> loadLines;
};

}  // namespace marovek

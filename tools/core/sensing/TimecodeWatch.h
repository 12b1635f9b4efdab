#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/AudioInput.h"
#include "shared/JS.h"
#include "tools/core/sensing/DVSFusion.h"
#include "tools/core/sensing/TCDecoder.h"

namespace marovek {

class Queue;
class TimerSource;

// Lets the phone's platter follow timecode vinyl: opens the audio input Serato uses for its
// vinyl control, decodes every stereo pair, fuses the decoded motion of each assigned deck
// with Serato's playhead and streams the predicted position every 16 ms. Learns by itself
// which pair drives which deck and remembers it per device in dvs-maps.json. Decks whose
// playhead does not follow the record (Serato in internal or thru mode) are silenced.
//
// Threads: everything runs on `queue` ("marovek.dvs"); `streaming` may be called from any
// thread. A passive instance (the default constructor) has no queue, runs its work inline on
// the caller's thread and opens no audio unless a test asks it to.
class TimecodeWatch : public std::enable_shared_from_this<TimecodeWatch> {
 public:
  struct Decoded {
    double t = 0, v = 0;
    bool ok = false;
  };
  struct Rep {
    double t = 0, p = 0;
  };
  static constexpr int DECKS = 4;

  std::function<void(std::string_view)> log = [](std::string_view) {};
  std::function<void(const std::vector<uint8_t>&)> sink = [](const std::vector<uint8_t>&) {};
  std::shared_ptr<Queue> queue;
  std::unique_ptr<AudioInput> engine;
  std::unique_ptr<AudioInput> lostEngine;  // gone with its server, let go at the next look
  std::string device;
  double sr = 48000;
  int nPairs = 0;
  std::vector<TCDecoder> decs;
  std::vector<std::deque<Decoded>> pairHist;
  std::map<int, DVSFusion> fus;
  std::map<int, int> pairOf;
  std::map<int, std::vector<Rep>> reps;
  std::map<std::string, int> score;
  std::map<int, int> bad, good;
  std::set<int> quiet;
  int64_t samples = 0;
  std::shared_ptr<TimerSource> timer, learnTimer, reopenTimer;
  std::FILE* dlog = nullptr;

  // The audio side; tests replace the device lookup.
  std::function<std::optional<AudioInput::Device>(const std::string&)> find = AudioInput::find;
  // How long an opening the server refuses is tried again, once a second (tests shorten it).
  std::chrono::milliseconds retryFor{std::chrono::seconds(30)};

  // The dvs-maps.json path in the support folder.
  static std::string FILE();

  // A passive instance (see above).
  TimecodeWatch();
  // The core's watcher, with its own queue.
  static std::shared_ptr<TimecodeWatch> make();
  virtual ~TimecodeWatch();
  TimecodeWatch(const TimecodeWatch&) = delete;
  TimecodeWatch& operator=(const TimecodeWatch&) = delete;

  // Opens the named input device (Serato's audio input); returns at once.
  void start(const std::string& name);
  // Whether the deck was sent in the latest stream tick; any thread.
  virtual bool streaming(int deck) const;
  // Serato's playhead of a deck (0-based): pos s at wall-clock t ms. Returns at once.
  virtual void report(int deck, double pos, double t);

  // The work behind the calls above and the timers, on `queue` (public for tests).
  void open(const std::string& name);
  void audio(double t0, const std::vector<std::vector<float>>& channels, int64_t frames);
  void tick();
  void awaitServer();
  void reopen();
  void follow(int deck, double pos, double t);
  void learn();
  void loadMaps();
  std::optional<JS> readMaps();
  void saveMaps();

  // The assignments of `device` in a file's text: deck → pair; none when the text does not
  // parse or has no entry for the device. A deck value that is not a number, not finite,
  // negative or beyond an int is skipped.
  static std::optional<std::map<int, int>> parseMaps(std::string_view text,
                                                     const std::string& device);

 private:
  void run(std::function<void()> work);
  // Opens `device`, found as `dev`; a refused opening is tried again (refused).
  void attempt(const AudioInput::Device& dev);
  void refused(const std::string& line);
  void endRetries();
  // Takes a device's saved pairs but those of the decks and pairs learning set since, and says
  // what is remembered.
  void takeSaved(const std::map<int, int>& saved);
  void debugLine(int deck, double pos, double predicted, double err, const DVSFusion& f,
                 bool wasQuiet);

  uint64_t generation = 0;  // of the opened input, so late buffers of an earlier one are dropped
  // The device's saved pairs could not be read when it was opened: taken at the next save that
  // reads them, less what learning set meanwhile (a deck assigned or withdrawn, a pair given to
  // one deck alone).
  bool savedUnread = false;
  std::set<int> learnedDecks, learnedPairs;
  std::string saveFailure;  // the last failed save, said once until a save succeeds
  // While a refused opening of `device` is tried again: until when, and its failure last said.
  std::optional<int64_t> retryUntil;  // on the clock's timer scale (ns)
  std::string refusal;
  // Once the tries of `device` ran out: the server's returns then (AudioInput::serverReturns).
  // A later return tries it again, as does Serato naming it again.
  std::optional<uint64_t> gaveUp;
  mutable std::mutex lock;
  std::set<int> streamingNow;
};

}  // namespace marovek

#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/JS.h"

namespace marovek {

class Deck;
class WorkItem;

// The step sequencer: the bank of sixteen patterns the phones edit (saved as stepseq.json),
// and the run state of the Bridge's step clock that plays the current pattern in step with
// the master deck. Main queue only.
//
// The bank model is self-contained; what reaches the Bridge, the phones, the decks and the log
// goes through the closures the core sets (see CoreSeq.cpp).
class SeqState : public std::enable_shared_from_this<SeqState> {
 public:
  static constexpr int PATTERNS = 16;
  static constexpr int TRACKS = 8;
  static constexpr int STEPS = 16;
  static constexpr int DIGITS = TRACKS * STEPS;
  static constexpr int SAVE_MS = 500;
  // After a save that failed.
  static constexpr int RETRY_MS = 5000;
  static constexpr double SYNC_GAP_MS = 200;

  // The rest of the core, wired by the core that owns this state; unset, nothing goes out.
  std::function<void(std::string_view)> logTo;
  std::function<void(std::vector<JS::Pair>)> bridgeTo;
  std::function<void(const std::vector<uint8_t>&)> phonesTo;
  // The decks; none once the core is gone.
  std::function<const std::vector<std::shared_ptr<Deck>>*()> decksOf;
  bool running = false;
  int master = 0;
  double lastSync = 0;  // hrMs of the last tempo sync
  JS bank;
  bool fresh = false;    // the bank was made up at start
  bool touched = false;  // a save has been scheduled since start
  std::string sent;      // text of the last bank message
  std::shared_ptr<WorkItem> saveTimer;

  static const std::string& EMPTY();
  static std::string file();
  static JS defaultBank();

  // Normalised pattern, or nothing for an empty one.
  static std::optional<JS> cleanPat(const JS* p);
  // True when s holds one of 1-9, a-f (upper case does not count).
  static bool anyDigit(std::string_view s);

  // Bank operations.
  void bankSet(const std::string& key, JS value);
  const JS* pat(int64_t i) const;
  void setPat(int i, std::optional<JS> p);
  // The bank's "cur" as a pattern index 0-15: a hand-edited file may hold anything there.
  int cur() const;

  // The bank text the phones get, with "fresh" last.
  std::string bankText() const;
  // The play object of the current pattern.
  JS playObject() const;
  // The "seq" object for the Bridge from a play object.
  static JS seqObject(const JS& play);
  // Milliseconds from a beat to the next bar line at a tempo.
  static double barWait(double beat, double bpm);

  // At start, before the Wi-Fi children run: reads the bank.
  void start();

  // Reading the bank, the phone's edits and the pad controller's toggles.
  void seqLoad();
  void seqEdit(const JS& e);
  void seqUpload(const JS& u);
  void seqToggle(int64_t track, int64_t step);
  void seqBroadcast(bool force);
  void bankSave();

  // Playing: the pattern, start and stop, tempo and phase.
  void bankPlay();
  void setSeq(const JS& play);
  void runSeq(bool run);
  void seqSync(std::optional<int> deck, bool force);
  // Writes a save still waiting on its timer now; the process is about to end.
  void flush();

 private:
  void save();
  void saveAfter(int ms);
  void readAgainIfUnread();
  // What the user set since start: kept over the file when it reads only later, whatever the
  // value (a cleared pattern, pattern 0 or no track muted are choices too).
  std::set<int> setPats;
  std::set<std::string> setKeys;
  void userSet(const std::string& key, JS value);
  void userPat(int i, std::optional<JS> p);
  bool savePending = false;
  bool saveFailed = false;  // said once until a save succeeds
  void toBridge(std::vector<JS::Pair> pairs);
  void log(std::string_view line);
};

}  // namespace marovek

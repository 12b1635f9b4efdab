// The app's one observable picture of the core: polls GET /status, keeps the last good
// Status, sums it up as a Level, and is the app's client of every other local API call. Every
// failure becomes a plain result; nothing here reports an error to its caller.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/app/HttpClient.h"
#include "tools/app/SaveReply.h"
#include "tools/app/Status.h"

namespace marovek::app {

class Model {
 public:
  struct HistoryDays {
    std::string dir;
    std::vector<std::string> days;
    std::string today;
    bool operator==(const HistoryDays&) const = default;
  };
  struct HistoryTrack {
    std::string time, deck, artist, title, bpm, trackBpm, key, file;
    std::string id() const { return time + file; }
    bool operator==(const HistoryTrack&) const = default;
  };

  // What the busy actions call: the supervisor's restart and the iPhone MIDI switch.
  struct Actions {
    std::function<void()> restartHelper;
    std::function<void()> enableIPhoneMIDI;
  };

  static constexpr double STATUS_TIMEOUT = 1;

  explicit Model(HttpClient client = HttpClient(), Actions actions = {});
  ~Model();

  // Starts the poll loop: a refresh now, then one after every pause.
  void start();

  // Published properties; `changed` hears every assignment by name, equal values included.
  std::function<void(std::string_view property)> changed;
  const std::optional<Status>& status() const { return status_; }
  bool reachable() const { return reachable_; }
  const std::optional<std::string>& busy() const { return busy_; }
  const std::optional<PresetList>& presetList() const { return *presetList_; }
  // The same list, shared: it stays as it is while held, and a reply equal to the last one
  // keeps the one held, so a holder sees a change as a new pointer.
  std::shared_ptr<const std::optional<PresetList>> sharedPresetList() const {
    return presetList_;
  }

  bool panelOpen = false;
  bool windowOpen() const { return windowOpen_; }
  // True also starts a refresh at once (fresh data and the preset list for the window).
  void setWindowOpen(bool open);

  Level level() const;
  // The pause after a refresh: shorter while the panel or the main window is on screen.
  double pause() const { return panelOpen || windowOpen_ ? 1.5 : 5; }

  void refresh(std::function<void()> done = {});
  void allowMapping(Saved done = {});
  // `done` hears whether the core kept the role.
  void setPadRole(std::string_view name, std::string_view role, Saved done = {});
  void device(std::string_view action, std::string_view id, Saved done = {});
  void restartHelper();
  void enableIPhoneMIDI();
  // `ok` only for status 200 with the core's "ok"; `refused`: the core's reason when it
  // answered that it did not keep the preset.
  using PresetSaved = std::function<void(bool ok, std::optional<std::string> refused)>;
  void savePreset(std::string_view file, const std::set<int64_t>& keys, int64_t cue,
                  std::optional<int64_t> note, PresetSaved done);
  void detect(std::string_view file, int64_t cue, std::string_view focus,
              std::function<void(std::map<int64_t, double>)> done);
  void trackKey(std::string_view file, std::function<void(std::string)> done);
  void historyDays(std::function<void(std::optional<HistoryDays>)> done);
  void history(std::string_view day, std::function<void(std::vector<HistoryTrack>)> done);
  void historyCrate(std::string_view day, std::function<void(std::string)> done);

  // Percent-encoding that keeps only ASCII letters and digits (paths, names and device ids).
  static std::string encode(std::string_view text);
  // The pieces of the replies, for the operations above and for tests.
  static std::map<int64_t, double> detectResult(std::string_view body);
  static std::string crateMessage(const std::optional<std::string>& body);

 private:
  void set(std::string_view property);
  void get(std::string_view path, double timeout,
           std::function<void(std::optional<std::string>)> done);
  void fireAndRefresh(std::string path, Saved done = {});
  void pollOnce();
  void busyFor(std::string text);

  HttpClient client_;
  Actions actions_;
  std::optional<Status> status_;
  bool reachable_ = false;
  std::optional<std::string> busy_;
  std::shared_ptr<const std::optional<PresetList>> presetList_ =
      std::make_shared<const std::optional<PresetList>>();
  bool windowOpen_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

bool decodeValue(const JS& v, Model::HistoryDays& out);
bool decodeValue(const JS& v, Model::HistoryTrack& out);

}  // namespace marovek::app

#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace marovek {

class Core;

// Watches Serato DJ Pro and keeps the system's mapping in its mapping folder. So far it only
// answers what the status reply reads; the mapping install, the log and process watch and
// the re-announce come with the host-watch work. Main queue only.
class SeratoHost {
 public:
  // Keeps the core, which outlives it.
  explicit SeratoHost(Core& core);
  virtual ~SeratoHost() = default;

  struct MapInfo {
    int theirs = 0;
    int conflicts = 0;
  };

  // Serato's process was running at the last check; false until a check ran.
  bool wasRunning = false;
  // The user allows merging the mapping into Serato's: under the app only once the consent
  // marker exists, otherwise always.
  bool consent = false;
  MapInfo mapInfo;
  // Control-interface names Serato's log called invalid.
  std::set<std::string> invalidAci;

  void start();
  // Serato's saved mapping already holds the system's mapping. Without a merge of Serato's
  // file this is never the case.
  bool installed();
  // Reads Serato's new log lines into invalidAci. The reader comes with the log watch.
  virtual void readLog();

  struct App {
    std::string version, path;
  };
  struct Proc {
    int32_t pid = 0;
    double start = 0;
  };
  // The running Serato DJ Pro and its process; none until the process watch finds them.
  virtual std::optional<App> runningApp();
  virtual std::optional<Proc> process();

  // The consent rule on its own: app run, and whether the marker file exists.
  static bool consentFor(bool underApp, bool markerExists);

 private:
  Core* core_;
};

}  // namespace marovek

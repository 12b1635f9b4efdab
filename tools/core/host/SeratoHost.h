#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Process.h"

namespace marovek {

class Core;
class TimerSource;

// Watches Serato DJ Pro on this machine: keeps the system's mapping in Serato's mapping folder
// and merged into Serato's live mapping while Serato is closed, notices Serato starting and
// quitting, reads Serato's log for warnings, restarts the announcement when Serato does not
// pair, and switches off Serato's own remapping for DJ hardware it maps itself.
// Instance members: main queue only. Static members keep no state and run on any thread.
class SeratoHost : public std::enable_shared_from_this<SeratoHost> {
 public:
  // Serato's folders under the home folder, and the consent marker in the support folder.
  static std::string XML_DIR();
  static std::string AUTO_SAVE();
  static std::string LOGS();
  static std::string BACKUP_DIR();
  static std::string CONSENT_FILE();
  static const std::set<int>& OUR_CHANNELS();
  // What a Serato command line must match (an extended regular expression, as pgrep takes it).
  static constexpr std::string_view PGREP =
      "Serato DJ Pro[^/]*\\.app/Contents/MacOS/Serato DJ Pro$";
  static constexpr std::string_view MAPPING_NAME = "KQ iPhone";
  static constexpr std::string_view USB_ROOT = "/sys/bus/usb/devices";

  // Keeps the core, which outlives it; reads the consent marker and the remembered hardware
  // and remapping lists. Writes nothing, starts nothing.
  explicit SeratoHost(Core& core);
  ~SeratoHost();
  SeratoHost(const SeratoHost&) = delete;
  SeratoHost& operator=(const SeratoHost&) = delete;

  // Installs the mapping file, checks the process, merges, starts the watches. Once.
  void start();

  const std::string MAPPING_XML;
  bool consent = false;
  bool wasRunning = false;
  std::string seratoInput;
  std::optional<std::string> autoSeen;
  bool autoSame = false;
  struct MapInfo {
    int theirs = 0;
    int conflicts = 0;
  };
  MapInfo mapInfo;
  struct ListenCache {
    double t = 0;
    std::vector<int> ch;
  };
  ListenCache listenCache;
  struct SLog {
    std::string file;
    uint64_t offset = 0;
  };
  SLog slog;
  std::vector<std::string> otherRemotes;
  double audioHangAt = 0;
  double ourPortAt = 0;
  bool midiOpen = false;
  std::set<std::string> invalidAci;
  std::vector<std::string> hardware;
  std::vector<std::string> remapDone;
  double remapCheckedAt = 0;
  std::vector<std::shared_ptr<TimerSource>> timers;
  // The USB tree the remapping check lists (tests point it at a fake one).
  std::string usbRoot{USB_ROOT};

  // Mapping merge.
  // Merges our mapping into AUTO_SAVE.xml when consent is given and it is not in place; the
  // reason when this call meant to write and could not (the file is then untouched).
  std::optional<std::string> syncMapping();
  bool installed();
  // Records the consent and installs; the reason when either could not be saved.
  std::optional<std::string> allowMapping();
  std::vector<int> seratoListens();
  struct Merge {
    std::string xml;
    int theirs = 0;
    int conflicts = 0;
  };
  Merge merged(std::string_view doc) const { return mergeInto(doc, MAPPING_XML); }
  // The merge of the system's document `ours` into a user's document.
  static Merge mergeInto(std::string_view doc, std::string_view ours);
  static std::vector<std::string_view> controls(std::string_view doc);
  static std::optional<int> channel(std::string_view control);

  // Serato's log.
  void readLog();
  // The local time of a line's "I20240305 17:04:09" prefix in ms since 1970; 0 without one.
  static double logTime(std::string_view line);

  // DJ hardware and remapping.
  bool isPrimary(std::string_view name) const;
  // DJ_NAMES: a name that begins with a known maker or model prefix, in any case.
  static bool djName(std::string_view name);
  void scanHardware();
  void saveHardware();
  // A list file that could not be read before is read again before it is saved: the names it
  // holds join the list, after those held.
  void readListAgain(const std::string& path, std::vector<std::string>& list);
  struct UsbDevice {
    std::string name, key;
    bool operator==(const UsbDevice&) const = default;
  };
  // Attached USB devices with a product name and ids, without Apple's (and vendor 0).
  static std::vector<UsbDevice> usbDevices(const std::string& root = std::string(USB_ROOT));
  void syncRemap();

  // Serato's process.
  struct Proc {
    int32_t pid = 0;
    double start = 0;  // ms since 1970
  };
  struct App {
    std::string version, path;
  };
  static bool running();
  static std::optional<Proc> process();
  static std::optional<App> runningApp();
  static Process::ToolResult run(const std::string& path, const std::vector<std::string>& args);
  // The PGREP test on one command line (argv joined by blanks).
  static bool pgrepMatches(std::string_view command);

  // The consent rule on its own: app run, and whether the marker file exists.
  static bool consentFor(bool underApp, bool markerExists);

  // Failures already reported, so each is logged once until its cause changes.
  struct Failed {
    std::optional<std::string> write;   // AUTO_SAVE's signature when its write failed
    std::optional<std::string> unread;  // AUTO_SAVE's signature when it could not be read
    bool remap = false;                 // a remapping write failed this run
  };
  Failed failed;

 private:
  void every(double seconds, std::function<void(SeratoHost&)> body);
  void processTick();
  void logTick();
  void announceTick();
  // Keeps a dated copy of AUTO_SAVE.xml's old text; the reason when it is not on disk.
  std::optional<std::string> backup(const std::string& old);
  void examine(std::string_view piece, bool& hardwareAdded);
  void dirtyDecks();
  void logLine(std::string_view line);

  Core* core_;
  double announcedAt_ = 0;
  bool announcing_ = false;
};

}  // namespace marovek

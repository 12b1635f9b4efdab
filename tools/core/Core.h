#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/JS.h"
#include "tools/core/phone/PhoneOut.h"
#include "tools/core/phone/Sampler.h"
#include "tools/core/phone/SeqState.h"
#include "tools/core/process/HttpReq.h"
#include "tools/core/process/Routes.h"
#include "tools/core/sensing/Controllers.h"
#include "tools/core/serato/Deck.h"
#include "tools/core/serato/SeratoClient.h"

namespace marovek {

class EqWatch;
class HttpServer;
class JobGate;
class JogWatch;
class Lib;
class Queue;
class SeratoHost;
class TimecodeWatch;
class TimerSource;
class Usb;
class Wifi;

// The one long-lived object of the core process: owns the decks and every service, holds the
// state several subsystems share and the closures through which they reach each other.
// Made once by the start-up and never released. Main queue only, unless a field says
// otherwise.
class Core : public std::enable_shared_from_this<Core> {
 public:
  // The phone's pad table in force and what each sender sent last.
  struct Smc {
    std::optional<std::string> owner;  // "usb" or a Wi-Fi device id
    std::map<std::string, double> u;
    std::map<std::string, double> seen;
    std::optional<JS> last;
  };
  struct Tempo {
    double p = 0, t = 0;
  };
  struct Seek {
    double t = 0, at = 0;
  };
  struct RateFrom {
    double pos = 0, t = 0, pitch = 0;
  };
  struct RateStat {
    int64_t n = 0, ok = 0;
  };
  // The answer to one control-interface question.
  struct AciResult {
    enum class Kind { value, invalid, noReply, notConnected };
    Kind kind = Kind::noReply;
    JS value;  // Serato's value, with `value`
  };

  static std::shared_ptr<Core> create(std::string peerName = "tarnwick-helper",
                                      bool advertise = true, bool logMode = false);

  std::vector<std::shared_ptr<Deck>> decks;
  std::shared_ptr<SeratoClient> serato;
  std::shared_ptr<PhoneOut> phone;
  double numDecks = 2;
  std::shared_ptr<Sampler> sampler;
  std::vector<std::pair<std::string, JS>> presets;
  std::vector<std::string> otherRemotes;
  bool audioStuck = false;
  std::optional<int32_t> pairedPid;
  bool noController = false;
  std::function<bool()> fourDeckHw = [] { return false; };
  std::function<bool()> fxOnHardware = [] { return false; };
  std::function<bool()> hwMixer = [] { return false; };
  std::function<void(std::string_view)> log;
  bool logMode = false;
  // Control-interface questions waiting for Serato, by "name|group|deck|slot"; `id` tells a
  // question's own entry from a newer one's.
  struct AciWaiter {
    uint64_t id = 0;
    std::function<void(const OSCArg*)> fn;
  };
  std::map<std::string, AciWaiter> aciWait;
  std::map<int, Tempo> tempoLast;
  bool tempoLogged = false;
  std::map<int, double> seekLogAt;
  std::map<int, Seek> seekLast;
  Smc smc;
  std::shared_ptr<Wifi> wifi;
  std::shared_ptr<HttpServer> http;
  std::shared_ptr<SeratoHost> host;
  std::shared_ptr<TimerSource> hwTimer;
  std::shared_ptr<Lib> lib;
  std::map<std::string, std::string> keyCache;
  bool cableSeen = false;
  std::vector<std::shared_ptr<TimerSource>> timers;
  std::function<void(int, Deck&)> playedTick;
  std::shared_ptr<Usb> usb;
  std::shared_ptr<EqWatch> eqWatch;
  std::function<void(const std::string&)> onSeratoInput;
  std::shared_ptr<TimecodeWatch> dvs;
  std::shared_ptr<JogWatch> jogWatch;
  std::shared_ptr<Controllers> ctl;
  std::shared_ptr<SeqState> seq;
  std::function<void(const std::string&)> usbSend;
  std::function<void(const std::string&, bool)> libOpen;
  std::function<void(int)> libGoto;
  std::function<void(int)> libGotoCrate;
  std::function<void(int)> libToggleCrate;
  std::function<void()> libPrep;
  std::function<void(bool)> libPrepareTab;
  std::function<void(int)> libPrepare;
  std::function<void(const std::string&)> libSearch;
  std::function<void()> libTab;
  std::shared_ptr<TimerSource> pulse;
  std::function<void(int)> onPlayhead;
  std::map<int, RateFrom> rateFrom;
  std::map<int, double> rateLogged;
  std::map<int, RateStat> rateStat;
  std::map<int, double> rateSummaryAt;
  std::shared_ptr<Queue> media;
  // Sample-player values (group 1 and the sampler's global names) with their slot, or -1.
  std::function<void(const std::string&, int, const OSCArg*)> samplerAci;

  // The support folder: MAROVEK_SUPPORT_DIR as given, else under the home folder.
  static const std::string& SUPPORT();
  // The project's root folder at build time.
  static const std::string& projectDir();
  // Local time as "h:mm:ss a", e.g. "9:05:07 PM".
  static std::string time();

  bool paired() const { return serato->paired; }

  // Wires USB, the watchers, Wi-Fi and the host services; once, after the Serato server opened.
  void startIO();
  void startHost();
  void startHttp();
  // Hands the host watch's hardware and channel answers to the controllers.
  void installHost();
  // Every 4 s: an iPhone on the USB bus that is not a MIDI device gets the app's "idam", at
  // most three times, 15 s apart.
  void startCableCheck();
  void cableCheck(int& tries, double& last);
  // Every object the Bridge sends.
  void bridgeMessage(const JS& msg);
  // Starts (a name) or ends (none) learning a MIDI controller's messages.
  void setLearn(const std::optional<std::string>& name);
  // The USB device poll: lists the devices under `root` off the main queue every 3 s.
  void startHwPoll(const std::string& root = "/sys/bus/usb/devices");
  // The USB tree the cable check reads (tests point it at a fake one).
  std::string usbRoot = "/sys/bus/usb/devices";
  // One poll's device names, on the main queue: stored, and the phones told when a hardware
  // flag changed.
  void usbNames(const std::vector<std::string>& names);

  static bool fromBrowser(const HttpReq& req) { return Routes::fromBrowser(req); }
  static bool DEV() { return Routes::DEV(); }
  void route(const HttpReq& req, HttpReply reply);
  // The route table in test order.
  std::vector<Routes::Route> routes();

  // GET /status: the value, and the same reply's text written straight from the state (what
  // the route sends; no value is built).
  JS statusJSON();
  std::string statusText();
  JS devicesJS() const;
  // A deck's object of the phone's deck-state message.
  JS deckJSON(int deck) const;

  // Serato's status stream: every message reaches this first.
  void status(const OSCMessage& m);
  // One group-0 control-interface value.
  void onAci(const std::string& name, std::optional<int64_t> deck, std::optional<int64_t> slot,
             const OSCArg* value);
  // Asks Serato for one control-interface value; `reply` runs once, on the main queue.
  void queryAci(const std::string& name, int64_t deck, int64_t slot, int64_t set,
                std::function<void(AciResult)> reply);
  static JS argJS(const OSCArg* a);
  static std::string argKey(const OSCMessage& m, size_t i);
  // The first argument as a deck number: an int, or an integral finite float.
  static std::optional<int64_t> rawIndex(const OSCMessage& m);
  // The registrations Serato gets when it subscribes, in order.
  static std::vector<OSCMessage> registrations();

  // A deck (counted from 1) now holds another track, or none: resets the deck and reads the
  // file's tags on the media queue, then builds its waveform.
  void deckChange(int deck, const std::optional<Track>& track);
  // Builds the waveform of the file on deck `index` (from 0; `number` is the same deck counted
  // from 1, for the log) and sends it, unless the deck has been loaded again meanwhile.
  void waveform(int index, int number, const std::string& path);

  // Phone commands, presets, the pad table and track keys.
  // One phone message of kinds 17 to 46 from a sender ("usb", a Wi-Fi device id, ...).
  void phoneCommand(std::span<const uint8_t> bytes, const std::string& from = "usb");
  // Pitch step in percentage points, sent to Serato's pitch slider.
  void tempoStep(int deck, double delta);
  // Seek by seconds; the positions (from, to), or nothing when nothing was sent.
  std::optional<std::pair<double, double>> seekBy(int deck, double delta);
  void savePreset(int deck, int cue, const std::vector<int>& keys, std::optional<int> note);
  // One text as one datagram to the app's keystroke channel; failures are not reported.
  static void keys(std::string_view text);
  void loadPresets();
  std::optional<JS> preset(const std::string& file) const;
  // Stores the preset of a file, or removes it when keys is empty, and writes the file. When
  // the file cannot be written the list stays as it was and the reason is returned.
  std::optional<std::string> savePresetFile(const std::string& file, int cue,
                                            const std::vector<int>& keys, const std::string& label,
                                            std::optional<int> note);
  static std::string pretty(const JS& value, int indent, int level = 0);
  // A pad table from a sender: picks the owner and hands the owner's table to the Bridge.
  void smcTable(const std::string& text, const std::string& from);
  // Raw DEFLATE with a bounded output; nothing unless the stream ends within the bound.
  static std::optional<std::string> inflateRaw(std::string_view data);
  // A hardware pad event, relayed to the owner of the pad table only.
  void padEvent(const std::string& name, bool down);
  // The key text of a file's tags, cached; done runs once on the main queue within 3 s.
  void trackKey(const std::string& file, std::function<void(const std::string&)> done);
  // Note detection near hot cue `cue` of a deck, for the phone.
  void detectCue(int deck, int cue, int focus);
  void routeKey(const HttpReq& req, HttpReply reply);
  // Phones and the mapping consent.
  static void routeDevices(Core& c, const HttpReq& req, HttpReply reply);
  static void routeDeviceConnect(Core& c, const HttpReq& req, HttpReply reply);
  static void routeDeviceRemove(Core& c, const HttpReq& req, HttpReply reply);
  static void routeMappingAllow(Core& c, const HttpReq& req, HttpReply reply);
  void routeDetect(const HttpReq& req, HttpReply reply);
  void routePostPresets(const HttpReq& req, HttpReply reply);
  // Starts key lookups for presets without a key text, after GET /presets replied.
  void presetKeyLookups();
  // The step sequencer and sample player, installed by their owners.
  std::function<void(const JS&)> seqEdit;
  std::function<void(const JS&)> seqUpload;
  std::function<void(bool)> runSeq;
  std::function<void()> stateRequest;
  // Tag reads and detections running at once, and their waiting lines.
  std::shared_ptr<JobGate> keyGate;
  std::shared_ptr<JobGate> detectGate;
  std::deque<std::string> keyOrder;  // keyCache's paths, oldest first

  // Use create(): the second half of the set-up needs the core's own weak reference.
  Core(std::string peerName, bool advertise, bool logMode);

 private:
  void init();
  void installSerato();
  // The step sequencer's ways out, and the phone commands of the sequencer and sample player.
  void wireSeq();
  void onSeratoPaired();
  void aciStatus(const OSCMessage& m);
  void fxUnit(const std::string& name, std::optional<int64_t> unit, std::optional<int64_t> slot,
              const OSCArg* value);
  void slotAci(const std::string& name, int deck, int64_t slot, const OSCArg* value);
  void loopAci(const std::string& name, int deck, const OSCArg* value);
  void playhead(const OSCMessage& m);
  void rateCheck(int d);

  uint64_t aciSeq_ = 0;

  std::vector<Routes::Route> routeTable_;
};

}  // namespace marovek

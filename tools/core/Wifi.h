#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/JS.h"
#include "tools/core/phone/PacedLanes.h"

namespace marovek {

class Child;

// The supervisor of the two Wi-Fi children: the Bridge (phone MIDI, pad controllers, step
// clock) and the Link (the phones' connections and pairing). Runs each over the child channel,
// restarts one 1 s after it exits, replays to a fresh Bridge what it needs, passes the Link's
// allow list on to the Bridge and keeps the Link's last device report.
// Main queue only, except sendSysex().
class Wifi : public std::enable_shared_from_this<Wifi> {
 public:
  using Bytes = std::span<const uint8_t>;
  using Pairs = std::vector<JS::Pair>;

  // Delay between a child's exit and its next run.
  static constexpr int RESTART_MS = 1000;

  std::function<void(std::string_view)> log = [](std::string_view) {};
  std::function<void(int)> onWaveformRequest = [](int) {};
  std::function<void()> onPhoneConnected = [] {};
  // A whole phone message from a Wi-Fi phone, and its device id ("" when it has none).
  std::function<void(const std::string&, const std::string&)> onCommand = [](const std::string&,
                                                                             const std::string&) {};
  // Every object the Bridge sends.
  std::function<void(const JS&)> onBridge = [](const JS&) {};
  // The Wi-Fi phone with that device id lost its connection (or came back on a new one):
  // what was kept open for it is over.
  std::function<void(const std::string&)> onPhoneGone = [](const std::string&) {};
  // A phone has taken more of a long list, or no longer waits for it: more of it may go.
  std::function<void()> onBulkRoom = [] {};

  // Found once, at construction; nothing means that child never runs.
  std::optional<std::string> bridgePath;
  std::optional<std::string> linkPath;
  bool stopping = false;

  // What a restarted Bridge is given again.
  std::optional<JS> seqState;
  std::optional<JS> smcState;
  std::optional<JS> rolesState;
  std::optional<JS> mapsState;  // unresolved
  JS allowState = JS(JS::Array{});

  // The Link's last state report.
  std::vector<JS> devicesState;  // objects
  std::vector<std::string> addressesState;
  bool connectedState = false;

  // Finds both executables; starts nothing.
  Wifi();

  bool connected() const { return connectedState; }
  const std::vector<JS>& devices() const { return devicesState; }
  const std::vector<std::string>& addresses() const { return addressesState; }

  // The Bridge, then the Link.
  void start();
  void runBridge();
  void runLink();

  // One object to the Bridge, keys in the given order; "seq", "smc", "roles" and "maps" are
  // remembered for a restarted Bridge, and "maps" goes out resolved.
  void toBridge(const Pairs& pairs);
  // A new allow list (absent: empty), passed on to a running Bridge.
  void setAllow(const JS* value);
  // One phone message for every trusted active phone; any thread.
  void sendSysex(Bytes bytes);
  // One message of a long list for the trusted active phones `to` names, behind their other
  // messages, counted for each paced phone it goes to until the Link says that phone took it.
  // A message for all also goes to the phones not paced yet (the Link knows them first).
  // Main queue.
  void sendBulk(Bytes bytes, const BulkTo& to = {});
  // The phones long lists are paced for: admitted and active by the Link's last report and not
  // gone since, each with the bytes of long lists it has not taken yet. Main queue.
  std::vector<PacedLanes::Phone> bulkPhones() const;
  // One phone message for the admitted phone with that id; false when none is.
  bool sendTo(const std::string& id, Bytes bytes);
  // What a removal or an approval came to: nothing when it holds on disk too, else the reason.
  using Removed = std::function<void(const std::optional<std::string>& error)>;
  using Approved = Removed;
  // The Link's answer to a removal or an approval is awaited this long.
  static constexpr int REMOVE_WAIT_MS = 3000;
  // Approves or asks the phone with that id; false when no untrusted device has it. When true,
  // done (when given) hears whether the Link admitted or asked it, a new key on disk.
  bool connect(const std::string& id, Approved done = {});
  // Forgets the device; done (when given) hears whether the Link could write that down.
  void remove(const std::string& id, Removed done = {});
  // For shutdown: ends both children and restarts neither.
  void stop();

  // One object from the Link.
  void linkMessage(const JS& msg);

  // The children running now, if any; any thread.
  std::shared_ptr<Child> bridge() const;
  std::shared_ptr<Child> link() const;

  // The first candidate that is an executable file: the variable's value when set, the name
  // beside the running executable, then (development builds) the name in the build tree.
  static std::optional<std::string> find(const char* variable, std::string_view name);
  // The folder of the running executable, from the kernel rather than from argv[0].
  static std::string exeDir();

  // A value as a child sent it, with every object's keys sorted ascending.
  static JS toJS(const JS& value);
  // The listed keys first, in the list's order (absent ones skipped), then the remaining keys
  // ascending; values converted by toJS.
  static JS toJSOrdered(const JS::Object& dict, const std::vector<std::string_view>& keys);
  // A list of note candidates as objects with "note" and "p" first; an empty array for
  // anything that is not a list of objects.
  static JS toJSTop(const JS* value);

 private:
  // A started child whose messages and exit go to these members; nothing when it failed.
  std::shared_ptr<Child> spawn(const std::string& path, void (Wifi::*onMessage)(const JS&),
                               void (Wifi::*onExit)(int));
  // Runs `run` after the restart delay, while this object lives and is not stopping.
  void later(void (Wifi::*run)());
  void send(const std::shared_ptr<Child>& child, JS value);
  void bridgeMessage(const JS& msg);
  void bridgeExited(int code);
  void linkExited(int code);

  // Forgets the list messages in flight (the Link that held them is gone).
  void bulkReset();
  // Forgets those of one phone (it is gone or came back on a new connection).
  void bulkForget(const std::string& id);

  // The list messages a phone has not taken yet: their numbers and sizes.
  struct InFlight {
    std::deque<std::pair<int64_t, size_t>> messages;
    size_t bytes = 0;
  };
  // Removals and approvals waiting for the Link's answer, by number: the device id and who
  // asked.
  using Waiting = std::map<int64_t, std::pair<std::string, Removed>>;
  Waiting removals_;
  Waiting approvals_;
  int64_t removalSeq_ = 0;
  // Keeps done in `waiting` until the Link answers, or tells it `late` after REMOVE_WAIT_MS.
  void awaitLink(Waiting Wifi::*waiting, const std::string& id, Removed done, std::string late);
  // Answers those waiting for that device (all, when id is none).
  static void answer(Waiting& waiting, const std::optional<std::string>& id,
                     const std::optional<std::string>& error);
  void removalsDone(const std::optional<std::string>& id, const std::optional<std::string>& error);

  int64_t bulkSeq_ = 0;
  std::map<std::string, InFlight> inFlight_;
  // Phones gone since the Link's last report, which still lists them.
  std::set<std::string> gone_;

  mutable std::mutex mu_;  // bridge_ and link_
  std::shared_ptr<Child> bridge_;
  std::shared_ptr<Child> link_;
};

}  // namespace marovek

// The phones' Wi-Fi door: phone connections and their frames, pairing and admission, the
// trusted devices and the messages to and from the core. Everything runs on the main queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "link/Client.h"
#include "link/RateGate.h"
#include "link/Trusted.h"
#include "shared/JS.h"

namespace marovek {
class FdSource;
class WorkItem;
}  // namespace marovek

namespace marovek::link {

inline constexpr uint16_t TCP_PORT = 47401;
// A phone that takes nothing of what is queued for it this long is closed (it gets everything
// anew when it reconnects). Long lists are paced by the core, so a queue never grows to
// MAX_OUT unless something sends without pacing; that closes the phone too.
inline constexpr double NO_PROGRESS_MS = 10000;
inline constexpr size_t MAX_OUT = 32u << 20;
// Connections one address may hold open.
inline constexpr size_t MAX_PER_ADDRESS = 8;

// What a connection costs before it is admitted. Pairing frames are tiny; a stranger gets a
// few seconds to say hello or answer its challenge and to finish each frame it starts, may
// send a few pairing messages a second per address, and is closed rather than buffered when it
// does not read its replies. Once it has said hello its frames are smaller still: what it may
// send then (a proof, a request, an answer) is a few dozen bytes. All unadmitted connections
// together hold at most UNADMITTED_BUDGET received bytes (when full, the largest holders make
// room) and number at most MAX_UNADMITTED (when full, the oldest makes room).
inline constexpr size_t UNADMITTED_FRAME = 16u << 10;
inline constexpr size_t HELLO_SAID_FRAME = 1u << 10;
inline constexpr size_t UNADMITTED_OUT = 64u << 10;
inline constexpr size_t UNADMITTED_BUDGET = 1u << 20;
inline constexpr size_t MAX_UNADMITTED = 256;
// Connections taken from the listener at one wake-up: the rest wait for the next, so that those
// just taken are read in between, however fast strangers dial.
inline constexpr int ACCEPT_BATCH = 64;
inline constexpr double HELLO_WINDOW_MS = 10000;
inline constexpr double FRAME_WINDOW_MS = 5000;
inline constexpr double PAIRING_RATE = 4;  // per second and address
inline constexpr double PAIRING_BURST = 8;
// Pairing notifications of all devices together: at most one in this time.
inline constexpr double NOTIFY_ANY_GAP_MS = 5000;
// State reports replace each other at the core: a burst of changes sends one report, and
// reports follow each other at least this far apart.
inline constexpr double STATE_GAP_MS = 50;
// Device-name lookups: one at a time per address, answered to every connection of the address
// that asked meanwhile, and at most MAX_LOOKUPS at a time in all. A lookup runs its course
// whether or not its connections stay (each start and end is a call to the mDNS daemon), and
// each address, and all together, start at most one (MAX_LOOKUPS) per LOOKUP_GAP_MS: no
// shorter than a lookup lasts with a daemon (its browse alone takes 1.5 s), so a phone that
// comes back never finds its address's turn spent without a lookup to wait for.
inline constexpr size_t MAX_LOOKUPS = 4;
inline constexpr double LOOKUP_GAP_MS = 1500;
// A lookup that finds no name tries again while a connection that asked waits for it, up to
// LOOKUP_TRIES tries in all, after a pause of LOOKUP_GAP_MS that doubles each time: a name the
// daemon gives late (a phone announced after it connected, a busy daemon that answered a step
// too late) is found then. Each try passes over the announcements the earlier ones found to be
// other devices', so a phone is found among more than one try resolves. A lookup waiting to try
// again holds no place among the MAX_LOOKUPS, and its try again counts as a lookup started.
inline constexpr int LOOKUP_TRIES = 5;
// A device raises at most one notification in this time.
inline constexpr double NOTIFY_GAP_MS = 60000;

class Link {
 public:
  using Ptr = std::shared_ptr<Client>;
  struct NameFound {
    std::optional<std::string> name;
    std::vector<std::string> others;  // announcements found to be other devices'
  };
  using NameDone = std::function<void(NameFound)>;

  Link(std::string support, std::string mid, std::string macName);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Wiring. Without toCore messages for the core are dropped and log lines are printed.
  std::function<void(const JS&)> toCore;
  // Looks up the device name of the phone at an address, passing over the announcements named
  // in `skip`; done runs later on the main queue unless the returned function (when there is
  // one) cancels the lookup first.
  std::function<std::function<void()>(const std::string& address,
                                      const std::vector<std::string>& skip, NameDone done)>
      systemName;
  // Shows a user notification; false when none could be shown now.
  std::function<bool(const std::string& subtitle, const std::string& text)> notify;
  // Pauses the accept source for a while (the process is out of descriptors).
  std::function<void()> pauseAccept;

  const std::string SUPPORT, TRUST_FILE, MID, MAC_NAME;

  TrustedMap trusted;
  std::map<int, Ptr> clients;
  std::vector<Ptr> order;  // the same connections in accept order
  std::map<std::string, double> notified;
  double notifiedAny = -1e18;  // monotonic time of the last notification shown
  bool notifyMuted = false;    // a notification was held back since then (logged once)
  RateGate pairingGate{PAIRING_RATE, PAIRING_BURST};
  RateGate lookupGate{1000 / LOOKUP_GAP_MS, 1};
  RateGate lookupsInAll{MAX_LOOKUPS * 1000 / LOOKUP_GAP_MS, MAX_LOOKUPS};
  // Device-name lookups in flight by bare address: the connections that asked, each with the
  // id it asked for, and how to end the running try early; the tries made, when the next one
  // is due (0 while one runs), and what they found to be other devices'.
  struct NameLookup {
    std::vector<std::pair<std::weak_ptr<Client>, std::string>> askers;
    std::function<void()> stop;
    std::string address;
    int tries = 0;
    double retryAt = 0;
    std::vector<std::string> others;
  };
  std::map<std::string, NameLookup> nameLookups;

  void log(std::string_view text);
  // The same before there is a Link (its start).
  static void log(const std::function<void(const JS&)>& toCore, std::string_view text);
  void ipc(const JS& obj);

  // Connections and frames.
  void onAccept(int lfd);
  // Takes a connected socket as a new client; watch false leaves it without sources (the
  // caller feeds received bytes itself).
  Ptr adopt(int fd, std::string address, bool watch = true);
  std::vector<Ptr> live() const;
  void onReadable(const Ptr& client);
  // Cuts and handles the frames of received bytes.
  void received(const Ptr& client, std::string_view bytes);
  void flush(const Ptr& client);
  void write(const Ptr& client, std::string_view bytes);
  void send(const Ptr& client, std::string_view body);
  // Queues a list frame behind everything else.
  void sendBulk(const Ptr& client, const std::shared_ptr<const std::string>& framed, int64_t seq);
  // Tells the core up to which list frame this phone has taken its share, when that moved:
  // each phone is paced on its own.
  void reportTook(const Ptr& client);
  void sendJson(const Ptr& client, char kind, const JS& object);
  void close(const Ptr& client);
  // Closes unadmitted connections past their deadline or with a frame unfinished for
  // FRAME_WINDOW_MS, and phones that took nothing for NO_PROGRESS_MS, starts the name lookups'
  // tries that are due, and forgets idle rate buckets; run every second.
  void sweep();
  // Received bytes held by all connections not yet admitted.
  size_t unadmittedBytes() const;
  // The largest frame the connection may send now.
  static size_t frameLimit(const Client& client);

  // Pairing and admission.
  void onBody(const Ptr& client, std::string_view body);
  // False, with the reason in `why`, when a new key could not be written and the phone was
  // therefore not admitted.
  bool admit(const Ptr& client, bool newKey = false, std::string* why = nullptr);
  void updateAllow();

  // Trusted devices and names.
  void loadTrusted();
  // Writes the whole list; false, with the reason in `why` and in the log, when the file was
  // not written (it is then as it was, and the list is written again later).
  bool saveTrusted(std::string* why = nullptr);
  // A list that could not be written is tried again this often (from sweep()).
  static constexpr double SAVE_RETRY_MS = 5000;
  // A list that could not be read is read again at most this often: every sweep(), and when a
  // phone it does not know says hello, so that the phones it holds are known again once it
  // reads, whether or not anything is saved.
  static constexpr double LIST_RETRY_MS = 1000;
  void applyName(const std::weak_ptr<Client>& client, const std::string& id,
                 std::optional<std::string> name);

  // The core's messages and the state report.
  void onMessage(const JS& object);
  // Reports the state now, or once the gap since the last report has passed.
  void pushState();

 private:
  // The hello names a device that has a key.
  bool namesKey(const JS& hello) const;
  void hello(const Ptr& client, const JS& body);
  void request(const Ptr& client);
  void proof(const Ptr& client, const JS& body);
  void keyFailed(const Ptr& client);
  void startLookup(const Ptr& client, const std::string& id);
  void tryLookup(const std::string& at);
  // Some connection that asked is still open and speaks for the id it asked for.
  bool awaited(const NameLookup& lookup) const;
  // Lookups with a try under way (not waiting to try again).
  size_t lookupsRunning() const;
  JS status(const char* s) const;
  // The first live connection of the device (admitted only, when asked).
  Ptr openConnection(const std::string& id, bool admitted = false) const;
  // The stranger to close when strangers must make room, of those `among` accepts: one of the
  // address that holds the most of them; of that address (or of those equal) one that has shown
  // it is a stranger, then one not heard from yet, then one holding a challenge, the oldest
  // first. None when there is none.
  Ptr firstToGo(const std::function<bool(const Client&)>& among) const;
  // Open connections by bare address, counted again after a connection came, went or was
  // admitted: a crowd that keeps dialling costs no count each time it is turned away.
  struct AddressCount {
    size_t connections = 0;  // those holding a place (not waiting)
    size_t strangers = 0;    // waiting ones too
    size_t waiting = 0;
  };
  struct Counts {
    std::unordered_map<std::string, AddressCount> at;
    size_t strangers = 0;  // in all
    size_t most = 0;       // the most strangers one address holds
  };
  const Counts& counts() const;
  mutable Counts counts_;
  mutable bool countsStale_ = true;
  // Calls look with each open connection in accept order (read only: nothing may close).
  template <class Look>
  void eachLive(Look look) const {
    for (const Ptr& c : order) look(c);
  }
  // Closes the largest holders (the oldest of equals) until the strangers' bytes fit the budget.
  void makeRoom();
  // A waiting connection whose first bytes came takes a place of its address, the first to go of
  // the others making room; false when it was closed instead (every place is an admitted phone's).
  bool takePlace(const Ptr& client);
  // Closes a phone whose queue would pass its cap; true when it did.
  bool overflows(const Ptr& client, size_t more);
  void sendState();
  // The write itself, without a word in the log.
  bool writeTrusted(std::string& why);
  // The file's devices, none when it could not be read (a reason that may pass).
  std::optional<TrustedMap> readTrustedFile();
  // Reads a file that could not be read before again, its devices joining those held; false
  // with the reason when it still cannot be read.
  bool readAgain(std::string& why);
  // readAgain() while the list is unread, at most every LIST_RETRY_MS; the state is reported
  // when it read.
  void readUnreadList();
  double listRetryAt_ = 0;
  // The list in memory differs from the file: tried again from sweep().
  bool unsaved_ = false;
  double saveRetryAt_ = 0;
  double stateAt_ = -1e18;  // monotonic time of the last state report
  std::shared_ptr<WorkItem> stateLater_;
};

// The JSON object of a pairing message: the bytes after the head, or the empty object.
JS parseBody(std::string_view body);

}  // namespace marovek::link

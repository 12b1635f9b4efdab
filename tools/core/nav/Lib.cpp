/*
 * Keeps the library view of the open phones in step with Serato from two sources: JSON datagrams
 * of a watcher process on loopback, and Serato's database, looked at every 15 ms while a phone
 * shows the library. A datagram either answers a waiting job or is lined up as a report, and
 * watchReport turns reports into focus, highlight and crate choice. The open map of phone ids
 * starts and stops this work. Timers and callbacks run on the main queue and hold weak pointers,
 * so start needs an object already owned by a shared_ptr.
 */
#include "tools/core/nav/Lib.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/Clock.h"
#include "platform/FdSource.h"
#include "platform/NetAddress.h"
#include "platform/ProcessSource.h"
#include "platform/Queue.h"
#include "platform/Socket.h"
#include "platform/Spawn.h"
#include "platform/TimerSource.h"
#include "platform/UdpPorts.h"
#include "platform/WorkItem.h"
#include "shared/AtomicFile.h"
#include "shared/Base64.h"
#include "tools/core/Core.h"
#include "tools/core/Wifi.h"
#include "tools/core/library/Files.h"
#include "tools/core/library/RowMatch.h"
#include "tools/core/serato/Deck.h"

namespace marovek {

using namespace std::chrono_literals;

namespace {

// Negative times become zero, and fractions of a millisecond survive: 1.5 gives 1,500,000 ns.
std::chrono::nanoseconds msDur(double ms) {
  return std::chrono::nanoseconds(static_cast<int64_t>(std::max(0.0, ms) * 1e6));
}

// A file that can't be read and one that doesn't parse both give nullopt, so callers simply keep
// their defaults.
std::optional<JS> readJSON(const std::string& path) {
  auto text = Library::readFile(path);
  if (!text) return std::nullopt;
  return JS::parse(*text);
}

using UdpTable = std::optional<std::vector<UdpPorts::Entry>>;

// The sender's port when it sent from loopback.
std::optional<uint16_t> loopbackPort(const sockaddr_storage& from, socklen_t len) {
  if (from.ss_family != AF_INET || len < sizeof(sockaddr_in)) return std::nullopt;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&from);
  if (ntohl(in->sin_addr.s_addr) != INADDR_LOOPBACK) return std::nullopt;
  return ntohs(in->sin_port);
}

// The loopback port is one of the user's own UDP sockets. The socket table is read once for a
// batch (`table`, read on first need): a reading costs far more than a datagram.
bool ownPort(uint16_t port, UdpTable& table) {
  if (!table) table = UdpPorts::list();
  auto owner = UdpPorts::bound(port, UdpPorts::loopback4(), *table);
  return owner && owner->uid == ::getuid();
}

// One datagram of the watcher channel, from either socket of its port; the size received or -1.
ssize_t receiveDatagram(int fd, sockaddr_storage& from, socklen_t& len, std::vector<char>& buf) {
  len = sizeof from;
  return ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
}

// One buffer per thread, large enough for the biggest UDP payload. The next receive overwrites it,
// so a view into it must be used up before then.
std::vector<char>& datagramBuffer() {
  static thread_local std::vector<char> buf(65536);
  return buf;
}

}  // namespace

// The socket connected to one sender. Lib::peer owns it; callbacks hold it weakly and lock it for
// one batch, so a batch can see that its peer has been replaced.
struct Lib::Peer {
  int fd = -1;
  uint16_t port = 0;
  // This socket has brought the sender's datagrams: those of its still waiting at the port's
  // own socket were sent before it was connected, so are older.
  bool heard = false;
  std::shared_ptr<FdSource> src;
  ~Peer() {
    if (src) src->cancel();
    // At once: the port hands the sender's datagrams to its own socket again.
    ::close(fd);
  }
};

std::string Lib::EXP_FILE() { return Core::SUPPORT() + "/library-expanded.json"; }
std::string Lib::STEP_FILE() { return Core::SUPPORT() + "/library-step.json"; }
std::string Lib::SCROLL_FILE() { return Core::SUPPORT() + "/library-scroll.json"; }
std::string Lib::FOCUS_FILE() { return Core::SUPPORT() + "/library-focus.json"; }

void Lib::saveFile(const std::string& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  (void)AtomicFile::write(path, text);
}

Lib::Lib(Core& c) : core(&c) {
  navDefaults();
  if (auto exp = readJSON(EXP_FILE()); exp && exp->array()) {
    for (const auto& e : *exp->array())
      if (e.string()) expanded.push_back(*e.string());
  }
  // A stored gap is brought into 15 to 150, so 5 becomes 15 and 400 becomes 150; without one the
  // default stays.
  if (auto step = readJSON(STEP_FILE())) {
    if (const JS* gap = (*step)["gap"])
      stepGap = static_cast<int>(std::clamp<int64_t>(jsInt32(gap), 15, 150));
  }
}

Lib::~Lib() {
  if (rsrc) rsrc->cancel();
  for (auto& t : timers) t->cancel();
  if (ka) ka->cancel();
  if (watchExit) watchExit->cancel();
  if (loadT) loadT->cancel();
}

void Lib::log(std::string_view text) {
  if (core->log) core->log(text);
}

// Times of 30 ms or less are not logged, which keeps the 15 ms database tick from filling the log.
void Lib::logTook(std::string_view what, double ms) {
  if (ms > 30)
    log("LIBRARY: замер — " + std::string(what) + " " + JS::number(std::round(ms)) + " мс");
}

void Lib::start() {
  Socket::Listen l;
  l.host = "127.0.0.1";
  l.port = PORT_IN;
  // Bound without SO_REUSEPORT, so that another program holding the port still fails the bind;
  // shared only afterwards, with this user's sockets that ask for it: the peer's.
  sock = Socket::bindUdp(l);
  if (sock < 0) {
    log("LIBRARY UDP: порт 47404 занят");
    // Commands still go out: the kernel gives the unbound socket a free port at the first send.
    sock = Socket::udp(AF_INET);
  } else {
    portShared = Socket::sharePort(sock);
  }
  if (sock >= 0) {
    Socket::setNonBlocking(sock, true);
    std::weak_ptr<Lib> weak = weak_from_this();
    rsrc = FdSource::read(sock, Queue::main(), [weak] {
      if (auto self = weak.lock()) self->readable();
    });
    // The handler takes the descriptor by value, since it may run after this object is gone.
    // Cancelling rsrc is what closes the socket.
    int fd = sock;
    rsrc->setCancelHandler([fd] { ::close(fd); });
    rsrc->resume();
  }
  every(0.015, [](Lib& l) { l.dbTick(); });
  every(5, [](Lib& l) {
    const double now = nowMs();
    // The stale ids are gathered first because setOpen erases from open, which would break the
    // loop over it. With a check every 5 s, a silent phone is dropped roughly 15 to 20 s after its
    // last sign.
    std::vector<std::string> stale;
    for (const auto& [id, at] : l.open)
      if (now - at > 15000) stale.push_back(id);
    for (const auto& id : stale) l.setOpen(id, false);
  });
  std::weak_ptr<Lib> weak = weak_from_this();
  core->libOpen = [weak](const std::string& id, bool shown) {
    if (auto self = weak.lock()) self->setOpen(id, shown);
  };
  core->playedTick = [weak](int, Deck& deck) {
    if (auto self = weak.lock()) self->playedTick(deck);
  };
  if (core->phone)
    core->phone->onBulkRoom = [weak] {
      if (auto self = weak.lock()) self->pumpList();
    };
  installNav();
}

// The first call comes after one full interval, not at once. The locked pointer keeps the object
// alive while the handler runs, and a tick after its end does nothing.
void Lib::every(double seconds, std::function<void(Lib&)> handler) {
  std::weak_ptr<Lib> weak = weak_from_this();
  auto t = TimerSource::make(Queue::main(), [weak, handler = std::move(handler)] {
    if (auto self = weak.lock()) handler(*self);
  });
  t->schedule(msDur(seconds * 1000), msDur(seconds * 1000));
  t->resume();
  timers.push_back(std::move(t));
}

void Lib::keepAlive() {
  std::weak_ptr<Lib> weak = weak_from_this();
  ka = TimerSource::make(Queue::main(), [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->udp("ka");
    // A watcher just started may not have been listening when the database mode was first sent,
    // and UDP doesn't report the loss. The command is therefore repeated every 5 s until a
    // datagram from it has been parsed.
    if (self->watchUnheard && self->dbMode()) self->dbWatch(true);
  });
  ka->schedule(5s, 5s);
  ka->resume();
}

// Handles three cases: a phone already open only renews its time, a new one gets the whole state,
// and the last one to leave stops the watcher. A phone leaving while others stay just restarts the
// keep-alive timer.
void Lib::setOpen(const std::string& id, bool shown) {
  if (shown && open.count(id)) {
    open[id] = nowMs();
    watchStart();
    return;
  }
  const bool fresh = shown;
  if (shown)
    open[id] = nowMs();
  else
    open.erase(id);
  if (ka) {
    ka->cancel();
    ka.reset();
  }
  if (open.empty()) {
    listTake.early.reset();  // a list read ahead for a library no longer shown
    ++fileListGen;           // and a list of files still being read, read again when needed
    if (crate && crate->light) listLost = crate->gen;
    udp("quit");
    return;
  }
  if (fresh) {
    // What was remembered as already shown is forgotten before anything goes out, because a phone
    // that has just opened has none of it. The watcher is also told the mode again.
    list.reset();
    panelChanged();
    sdbVer.reset();
    sdbPanelSig.clear();
    sdbListKey.clear();
    listTake.readAhead = true;
    listTake.early.reset();
    prepSig.clear();
    if (db) dbWatch(dbAct || dbActNoList);
    sendCrates();
    // A list not read yet goes out once it is: never as an empty one. One not read whole goes
    // out as it is, and again if it reads further now.
    if (!crate || !crate->light) sendCrate();
    relist();
    if (!focus.empty()) send(JS(JS::Object{{"k", "focus"}, {"f", focus}}));
    if (prepOpen) send(JS(JS::Object{{"k", "prepopen"}, {"o", 1}}));
  }
  watchStart();
  udp("ka");
  keepAlive();
}

void Lib::phoneGone(const std::string& id) {
  if (open.count(id)) setOpen(id, false);
}

// A time far in the past makes the 5 s wait in dbTick count as over, so the next tick tries the
// database at once.
void Lib::seratoConnected() { sdbTry = -1e12; }

// ---- watcher channel ----

void Lib::udp(std::string_view text) {
  // Without a socket the command is dropped silently; an ask then ends by its timeout.
  if (sock < 0) return;
  static const NetAddress to = *NetAddress::parse("127.0.0.1", PORT_OUT);
  Socket::sendTo(sock, text, to);
}

void Lib::dbWatch(bool on) { udp(on ? "db 1" : "db 0"); }

// The job is resumed once, either by the reply or by the timeout. Both share the used flag on the
// heap, since the awaiter lives in the job's frame and may be freed after the resume; the flag has
// to be tested before this or h is touched.
void Lib::Ask::await_suspend(std::coroutine_handle<> h) {
  auto used = std::make_shared<bool>(false);
  const uint64_t id = ++lib->waiterIds_;
  Waiter w;
  w.id = id;
  if (key == "rows") {
    // The area is what follows the first space: "rows c" waits for area "c". It tells apart
    // several row requests waiting at the same time.
    auto sp = cmd.find(' ');
    w.area = sp == std::string::npos ? "" : cmd.substr(sp + 1);
  }
  w.fn = [this, h, used](std::optional<JS> reply) {
    if (*used) return;
    *used = true;
    // The result is stored before the resume, which runs the job straight away up to its next
    // suspension.
    result = std::move(reply);
    h.resume();
  };
  // The waiter is in the queue before the command leaves, so a reply has someone to go to.
  lib->waits[key].push_back(std::move(w));
  lib->udp(cmd);
  std::weak_ptr<Lib> weak = lib->weak_from_this();
  std::string k = key;
  Queue::main().asyncAfter(msDur(ms), [weak, k, id, used, this, h] {
    if (*used) return;
    // With the navigator gone the job stays suspended, as in Sleep: resumed, it would go on
    // with the navigator's freed state.
    auto self = weak.lock();
    if (!self) return;
    // Only this ask's own waiter goes; others of the key keep their turn.
    auto it = self->waits.find(k);
    if (it != self->waits.end()) {
      std::erase_if(it->second, [id](const Waiter& x) { return x.id == id; });
      if (it->second.empty()) self->waits.erase(it);
    }
    *used = true;
    // An empty result is how the job learns that the time ran out.
    result.reset();
    h.resume();
  });
}

// Fractions are cut toward zero, so -1.9 gives -1. NaN, infinities and values such as 3e9 give
// nullopt; the range is tested before the cast because converting a double that doesn't fit an int
// is undefined.
std::optional<int> Lib::int32Of(const JS* v) {
  if (!v) return std::nullopt;
  auto d = v->number();
  if (!d || !std::isfinite(*d)) return std::nullopt;
  const double t = std::trunc(*d);
  if (t < -2147483648.0 || t > 2147483647.0) return std::nullopt;
  return static_cast<int>(t);
}

// One batch a turn, the rest on the next: the loop comes back between batches, to the peer's
// socket, the timers and the core's other work, however fast strangers send.
void Lib::readable() {
  auto& buf = datagramBuffer();
  UdpTable table;
  for (int i = 0; i < BATCH; ++i) {
    sockaddr_storage from{};
    socklen_t len = 0;
    const ssize_t n = receiveDatagram(sock, from, len, buf);
    if (n < 0) break;
    const auto port = loopbackPort(from, len);
    if (n == 0 || !port) continue;
    // Sent before the sender's own socket was connected, so older than what that brought.
    if (peer && peer->port == *port && peer->heard) continue;
    if (!ownPort(*port, table)) continue;
    // A datagram from a new port moves the connection to that sender. The datagram in hand is
    // still handled here, since the new socket can bring only later ones.
    if (!peer || peer->port != *port) connectPeer(*port);
    datagram(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
}

void Lib::connectPeer(uint16_t port) {
  // The old peer goes first, even if no new one can be made. Peer then stays empty, and the
  // sender's next datagram on the port's own socket tries again.
  peer.reset();
  if (!portShared) return;
  Socket::Listen l;
  l.host = "127.0.0.1";
  l.port = PORT_IN;
  l.reusePort = true;
  const int fd = Socket::connectUdp(l, *NetAddress::parse("127.0.0.1", port));
  // Without one the sender's datagrams still come to the port's own socket.
  if (fd < 0) return;
  auto p = std::make_shared<Peer>();
  p->fd = fd;
  p->port = port;
  std::weak_ptr<Lib> weak = weak_from_this();
  // The callback belongs to the peer's own source, so a strong pointer in it would make a cycle
  // and the socket would never be closed.
  std::weak_ptr<Peer> wp = p;
  p->src = FdSource::read(fd, Queue::main(), [weak, wp] {
    auto self = weak.lock();
    auto live = wp.lock();
    if (self && live) self->readPeer(live);
  });
  p->src->resume();
  peer = std::move(p);
}

void Lib::readPeer(const std::shared_ptr<Peer>& p) {
  auto& buf = datagramBuffer();
  UdpTable table;
  // Handling a datagram may replace or drop the peer, hence the test on each round. The caller's
  // locked pointer keeps p valid until the loop ends.
  for (int i = 0; i < BATCH && peer == p; ++i) {
    sockaddr_storage from{};
    socklen_t len = 0;
    const ssize_t n = receiveDatagram(p->fd, from, len, buf);
    if (n < 0) break;
    // Another sender's can come only in the moment between the socket's bind and its connect.
    if (loopbackPort(from, len) != p->port) continue;
    // The sender may have closed its socket since, and another user taken its port: the port is
    // looked up once a batch.
    if (!ownPort(p->port, table)) {
      peer.reset();
      return;
    }
    // Set for an empty datagram too. From here on readable skips what this port still has waiting
    // on the other socket, so older reports can't follow newer ones.
    p->heard = true;
    if (n > 0) datagram(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
}

void Lib::datagram(std::string_view bytes) {
  auto parsed = JS::parse(bytes);
  if (!parsed || !parsed->object()) return;
  watchUnheard = false;
  const JS& o = *parsed;
  for (const char* key : {"rows", "clicked", "scrolled"}) {
    if (!o[key]) continue;
    auto it = waits.find(key);
    // A reply nobody waits for any more, such as one after its timeout, is dropped here and not
    // taken for a report.
    if (it == waits.end()) return;
    auto& q = it->second;
    // Clicked and scrolled replies go to the longest waiting ask. A rows reply goes to the first
    // ask with the same area, and one without a text area matches none.
    auto pick = q.begin();
    if (std::string_view(key) == "rows") {
      const std::string area = jsStr(o["area"]);
      const JS* a = o["area"];
      pick = std::find_if(q.begin(), q.end(), [&](const Waiter& w) {
        return a && a->string() && w.area == area;
      });
    }
    if (pick == q.end()) return;
    // The waiter is taken out of the map before its function is called: that resumes the job,
    // which may ask again under the same key and change the queue, leaving the iterators invalid.
    auto fn = std::move(pick->fn);
    q.erase(pick);
    if (q.empty()) waits.erase(it);
    fn(o);
    return;
  }
  lineUp(std::move(*parsed));
  takeTurns();
}

void Lib::watchReport(const std::shared_ptr<const JS>& report) {
  const JS& o = *report;
  const double t0 = nowMs();
  watchSeen = t0;
  const char* label = o["rc"]   ? "сверка панели"
                      : o["c"]  ? "строка крейта"
                      : o["cy"] ? "сдвиг полосы"
                                : "трек";
  const JS* f = o["f"];
  // The time is noted only for a focus that isn't empty, while the sequence number counts an empty
  // one too.
  if (f && f->string() && !f->string()->empty()) watchFocusAt = t0;
  if (f && f->string()) {
    ++watchFocusSeq;
    watchFocusLast = *f->string();
  }
  if (const JS* err = o["err"]) log("LIBRARY: смотритель: " + (err->string() ? *err->string() : err->text()));
  if (dbMode()) {
    // A focus switch that began before the database mode still waits on the watcher to see it.
    if ((focusWatch > 0 || (focus.empty() && !watchWrong)) && f && f->string() && !f->string()->empty()) {
      setFocus(f);
      focusByWatch = true;
    }
  } else {
    setFocus(f);
    auto fs = int32Of(o["fs"]);
    if (isMove(o)) {
      // The step number has to grow. After 7, an 8 continues the series, while 7 or 3 means that
      // the count began anew, so the steps and the anchor of the old series no longer apply.
      if ((!lastFs && *fs < 1) || (lastFs && *lastFs >= *fs)) {
        steps.clear();
        anchor.reset();
      }
      // A step without a usable n is erased, so that an older value under the same number can't be
      // used.
      if (auto n = int32Of(o["n"]))
        steps[*fs] = *n;
      else
        steps.erase(*fs);
      lastFs = *fs;
      showSteps();
    } else {
      const JS* c = o["c"];
      if (c && c->string()) {
        crateText = *c->string();
        double sy = -1;
        if (const JS::Array* rc = screenOf(o, &sy)) {
          // The answer may come later, so the callback holds the report and finishes it, and this
          // function returns without logging the time. The crate text is matched only if the
          // alignment gave nothing; a found position is more exact than a name that may occur
          // twice.
          return alignTurn(*rc, sy, fs, [this, report, t0, label, fs](std::optional<Aligned> al) {
            lastAlignOk = al.has_value();
            if (al) placed(*al, fs);
            reportRest(*report, !al, t0, label);
          });
        }
      }
      reportRest(o, true, t0, label);
      return;
    }
  }
  reportTook(t0, label);
}

void Lib::reportTook(double t0, const char* label) { logTook(label, nowMs() - t0); }

void Lib::placed(const Aligned& al, std::optional<int> fs) {
  const int sel = static_cast<int>(al.a.sel);
  alignIdx = sel;
  std::optional<int> prev;
  // The old highlight counts for comparison only if it was shown for the latest step. Otherwise
  // the difference would be ordinary movement and not a correction worth logging.
  if (shownFs == lastFs) prev = shownIdx;
  // The position is tied to the report's step, or to the last known one, or to 0. The shown index
  // is cleared next so that showSteps works it out from this anchor.
  anchor = Anchor{fs ? *fs : lastFs ? *lastFs : 0, sel};
  shownIdx.reset();
  showSteps();
  if (prev && shownIdx && *shownIdx != *prev) {
    const auto vis = visible();
    auto name = [&](int i) {
      return i >= 0 && static_cast<size_t>(i) < vis.size() ? vis[static_cast<size_t>(i)].name
                                                           : std::to_string(i);
    };
    log("LIBRARY: сверка поправила подсветку «" + name(*prev) + "» → «" + name(*shownIdx) + "»");
  }
}

void Lib::reportRest(const JS& o, bool byText, double t0, const char* label) {
  const JS* c = o["c"];
  if (byText && c && c->string()) applyCrateText(*c->string(), o);
  // A negative index leaves lastVis alone, so the last known position remains the base for
  // choosing between crates of the same name.
  if (int v = curVis(); v >= 0) lastVis = v;
  const JS* t = o["t"];
  if (t && t->string()) {
    trackText = *t->string();
    curFromWatch(true);
  }
  reportTook(t0, label);
}

// Finds the current track by its text in the loaded crate. No match keeps the old choice, and an
// unchanged one isn't sent again; with tell false the choice changes without a message.
void Lib::curFromWatch(bool tell) {
  if (!crate || trackText.empty()) return;
  auto n = Library::matchTrack(crate->tracks, crate->byTitle, trackText);
  if (!n || cur == n) return;
  cur = n;
  if (tell) send(JS(JS::Object{{"k", "cur"}, {"n", *cur}}));
}

// Turns a crate name into a panel row or a special row. The name alone can be ambiguous, so all
// visible rows that bear it are gathered and judged by kind, then by distance from where the
// selection was expected.
void Lib::applyCrateText(const std::string& text, const JS& report) {
  const auto& crates = libList();
  std::vector<Library::Crate> asCrates;
  asCrates.reserve(crates.size());
  for (const auto& r : crates) asCrates.emplace_back(r.id, r.name, r.smart, false);
  std::optional<PanelItem> item0;
  std::vector<std::pair<PanelItem, int>> cands;  // with their visible index
  if (auto m = Library::matchCrate(asCrates, text)) {
    for (const auto& r : crates)
      if (r.id == m->id) {
        item0 = r;
        break;
      }
    if (item0) {
      const auto& vis = visible();
      for (size_t i = 0; i < vis.size(); ++i)
        if (vis[i].name == item0->name) cands.emplace_back(vis[i], static_cast<int>(i));
    }
  }
  std::optional<PanelItem> row;
  int m = -1;
  bool chosen = false;
  if (cands.size() >= 2) {
    // A position expected less than 3 s ago counts for more than the last one seen.
    const int base = expect && nowMs() - expect->at < 3000 ? expect->pos : lastVis;
    const auto s = int32Of(report["s"]);
    std::vector<size_t> preferred;
    for (size_t i = 0; i < cands.size(); ++i)
      if (s && cands[i].first.smart == (*s == 1)) preferred.push_back(i);
    // The s field settles it only when exactly one candidate is of the reported kind, 1 for smart
    // and 0 for not.
    if (s && *s <= 1 && preferred.size() == 1) {
      row = cands[preferred[0]].first;
      chosen = true;
    } else if (base >= 0) {
      size_t best = 0;
      // The nearest row wins: with candidates at 4 and 9 and base 8, the distances are 4 and 1, so
      // 9 is taken. A tie goes to the upper row.
      for (size_t i = 1; i < cands.size(); ++i)
        if (std::abs(cands[i].second - base) < std::abs(cands[best].second - base)) best = i;
      row = cands[best].first;
      chosen = true;
    }
  }
  if (!chosen) {
    if (item0) {
      row = item0;
    } else {
      const int sp = Library::specialRow(text);
      const auto& rows = panel();
      auto all = std::find_if(rows.begin(), rows.end(), [](const PanelItem& r) { return r.id == "@0"; });
      if (sp == 0 && all != rows.end()) {
        row = *all;
      } else {
        m = sp;
        // The text is remembered so that repeated reports of the same unknown crate give one log
        // line.
        if (sp == -1 && unknownCrate != text) {
          unknownCrate = text;
          log("LIBRARY: крейт не узнан: «" + text + "»");
        }
      }
    }
  }
  // True when the kind of selection hasn't changed: a crate after a crate is just selected, and
  // the same special row again needs nothing. What falls through is a change between the two
  // kinds, or another special row.
  if (!row == onSpecial) {
    if (row) {
      selectCrate(*row);
      return;
    }
    if (m == special) return;
  }
  onSpecial = !row;
  special = m;
  // The phone is told the index when a special row is now selected, or when the selection comes
  // back to the crate still loaded.
  if (!row || (crate && crate->id == row->id)) send(JS(JS::Object{{"k", "sel"}, {"i", index()}}));
  if (row) selectCrate(*row);
}

void Lib::watchStart() {
  if (std::getenv("MAROVEK_NOWATCH")) return;
  if (watchProc > 0 && watchRunning) return;
  // Reports within the last 10 s with no process started here mean that a watcher is already
  // running, so a second isn't started. After one started here exits, watchProc keeps its pid and
  // this wait doesn't apply.
  if (watchProc == 0 && nowMs() - watchSeen < 10000) return;
  auto path = Wifi::find("MAROVEK_LIBWATCH", "MAROVEK Library");
  if (!path) {
    const char* v = std::getenv("MAROVEK_LIBWATCH");
    log(std::string("LIBRARY: не запустил смотрителя: ") +
        (v ? std::string(v) + ": " + std::strerror(ENOENT) : "MAROVEK Library не найден"));
    return;
  }
  Spawn::Options opts;
  opts.open(0, "/dev/null", O_RDONLY).open(1, "/dev/null", O_WRONLY).open(2, "/dev/null", O_WRONLY);
  pid_t pid = Spawn::start(*path, {}, opts);
  if (pid < 0) {
    log("LIBRARY: не запустил смотрителя: " + std::string(std::strerror(errno)));
    return;
  }
  watchProc = pid;
  watchRunning = true;
  watchUnheard = true;
  std::weak_ptr<Lib> weak = weak_from_this();
  if (watchExit) watchExit->cancel();
  watchExit = ProcessSource::make(pid, Queue::main(), [weak, pid](ExitStatus s) {
    auto self = weak.lock();
    if (!self) return;
    // An exit noticed late must not mark a newer watcher as stopped, so the pid is compared with
    // the current one.
    if (self->watchProc == pid) {
      self->watchRunning = false;
      // Its port is free for anyone now.
      self->peer.reset();
    }
    self->log("LIBRARY: смотритель вышел (" + std::to_string(s.value()) + ")");
  });
  if (watchExit) watchExit->resume();
  log("LIBRARY: смотритель запущен " + std::to_string(pid));
}

// Needs a running watcher started here, a focus reported at some time, and a report of whatever
// kind within the last 60 s.
bool Lib::watchSeesFocus() const {
  return watchProc > 0 && watchRunning && watchFocusAt > 0 && nowMs() - watchSeen < 60000;
}

// ---- phone messages ----

namespace {
// Base64 keeps the JSON within 7-bit characters, as the data bytes of a MIDI SysEx message must
// be; the prefix is below 0x80 as well.
std::string libraryMessage(const JS& obj) { return "\x7DKQ\x07" + Base64::encode(obj.text()); }
// A view without a copy: the string has to outlive it. In the calls below the temporary lasts
// until the call returns.
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
}  // namespace

void Lib::send(const JS& obj) {
  if (core->phone) core->phone->sysex(bytesOf(libraryMessage(obj)));
}

void Lib::sendBulk(const JS& obj, const BulkTo& to) {
  if (core->phone) core->phone->sysexBulk(bytesOf(libraryMessage(obj)), to);
}

void Lib::setFocus(const JS* f) {
  if (!f || !f->string() || f->string()->empty()) return;
  const std::string& v = *f->string();
  // The times are renewed even when the focus is the same, since it has been confirmed again.
  // Saving and sending happen on a change alone.
  focusAt = nowMs();
  focusMono = monoMs();
  focusByWatch = false;
  if (v == focus) return;
  saveFocus(v);
  focus = v;
  send(JS(JS::Object{{"k", "focus"}, {"f", v}}));
}

void Lib::saveFocus(const std::string& f) {
  auto p = process ? process() : std::nullopt;
  if (!p) return;
  // The pid together with the start time names one run of Serato, as a pid alone can be reused.
  // With no process known, nothing is saved.
  JS doc(JS::Object{{"pid", p->pid}, {"start", p->start}, {"f", f}});
  saveFile(FOCUS_FILE(), doc.text());
}

// Fills an unknown focus from two guesses: the saved one if it belongs to this very run, with
// start times less than 1 ms apart, else the tracks if Serato started under 15 minutes ago. Later
// than that the focus stays empty.
void Lib::initialFocus() {
  if (!focus.empty()) return;
  auto p = process ? process() : std::nullopt;
  if (!p) return;
  if (auto doc = readJSON(FOCUS_FILE()); doc && doc->object()) {
    const JS* f = (*doc)["f"];
    auto pid = jsNumOpt((*doc)["pid"]);
    const JS* st = (*doc)["start"];
    const double start = st && st->number() ? *st->number() : 0;
    if (pid && *pid == p->pid && std::fabs(start - p->start) < 1 && f && f->string() &&
        !f->string()->empty()) {
      setFocus(f);
      const std::string& v = *f->string();
      log(std::string("LIBRARY: фокус — запомненный для этого запуска Serato: ") +
          (v == "c" ? "крейты" : v == "t" ? "треки" : "Prepare"));
      return;
    }
  }
  if (nowMs() - p->start < 900000) {
    JS t("t");
    setFocus(&t);
    log("LIBRARY: фокус — как после запуска Serato: треки");
  }
}

void Lib::playedTick(const Deck& deck) {
  const std::string& file = deck.file;
  double& secs = playSecs[file];
  // Each call stands for 5 s of play, so a file counts as played on its third call, at 15. The
  // played set then keeps it from being announced again.
  secs += 5;
  if (secs < 15 || played.count(file)) return;
  played.insert(file);
  if (!crate) return;
  for (const auto& t : crate->tracks) {
    if (!t.pathIs(file)) continue;
    if (!open.empty()) send(JS(JS::Object{{"k", "played"}, {"n", t.n}}));
    return;
  }
}

// ---- database ----

std::optional<int> Lib::seratoMajor(std::string* version) {
  auto app = runningApp ? runningApp() : std::nullopt;
  if (!app) return std::nullopt;
  // The version text is handed out even when no major number can be read from it, so the caller
  // can still log it.
  if (version) *version = app->version;
  const std::string head = app->version.substr(0, app->version.find('.'));
  // At most nine digits are let through, so stoi can't overflow. "4.0.1" gives 4, and "5beta"
  // gives nullopt.
  if (head.empty() || head.size() > 9 ||
      head.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoi(head);
}

bool Lib::dbAdopt(std::shared_ptr<SeratoDB> d) {
  if (!d) return false;
  if (!d->supported()) {
    // An unsupported schema is logged once and not at every retry; schema 0 is refused without a
    // log line.
    if (d->schema != sdbBadSchema && d->schema != 0) {
      sdbBadSchema = d->schema;
      log("LIBRARY: база Serato схемы " + std::to_string(d->schema) +
          " — не поддерживается (знаем 202 — Serato 4, 203 — Serato 5), библиотека — без базы");
    }
    return false;
  }
  sdb = std::move(d);
  std::string version;
  sdb->seratoMajor = seratoMajor(&version);
  log("LIBRARY: читаю базу Serato (master.sqlite, схема " + std::to_string(sdb->schema) +
      "); запущен Serato " + (version.empty() ? "?" : version) +
      " — списки по правилам Serato " +
      (!sdb->seratoMajor ? "по виду таблиц" : *sdb->seratoMajor > 4 ? "5" : "4"));
  return true;
}

void Lib::dbTick() {
  double now = nowMs();
  if (open.empty() && !(now < probeUntil)) return;
  // Every 5 s the open database is checked against the file and the running Serato. A different
  // inode means that the file was replaced, and the open handle would go on reading the old one.
  if (sdb && now - sdbTry > 5000) {
    sdbTry = now;
    if (SeratoDB::inode(dbFile) == sdb->inode()) {
      std::string version;
      if (auto major = seratoMajor(&version); major && sdb->seratoMajor != major) {
        sdb->seratoMajor = major;
        // Another major version has other list rules, so the remembered version and list key are
        // dropped and what was read under the old rules isn't taken as current.
        sdbVer.reset();
        sdbListKey.clear();
        log("LIBRARY: запущен Serato " + version + " — списки по правилам Serato " +
            (*major > 4 ? "5" : "4"));
      }
    } else {
      sdb.reset();
      sdbVer.reset();
      listTake.stage = ListTake::Stage::Idle;
      // Zero makes the wait below count as over, so the new file is opened in this same tick.
      sdbTry = 0;
      log("LIBRARY: файл базы Serato сменился — открываю заново");
    }
  }
  if (!sdb) {
    now = nowMs();
    if (now - sdbTry < 5000) return;
    sdbTry = now;
    if (!syncInline) return dbOpen();
    if (!dbAdopt(SeratoDB::init(dbFile))) return;
  }
  const double t0 = nowMs();
  dbSync();
  logTook("база Serato", nowMs() - t0);
}

// Absent values appear as negative numbers: -1 for most fields, but -2 for verNow, so that no open
// database differs from no version read yet. The activeNow field is read afresh and can be
// compared with ctx, the context held since the last sync.
JS Lib::debugState() {
  JS::Array ids;
  for (const auto& [id, at] : open) ids.emplace_back(id);
  std::optional<SeratoDB::Active> now;
  if (sdb) now = sdb->active();
  return JS(JS::Object{
      {"open", JS(std::move(ids))},
      {"db", db},
      {"sdbVer", sdbVer ? static_cast<double>(*sdbVer) : -1.0},
      {"verNow", sdb ? static_cast<double>(sdb->version()) : -2.0},
      {"ctx", dbAct ? static_cast<double>(dbAct->ctx) : -1.0},
      {"container", dbAct && dbAct->container ? static_cast<double>(*dbAct->container) : -1.0},
      {"sel", dbAct && dbAct->sel ? static_cast<double>(*dbAct->sel) : -1.0},
      {"crate", crate ? crate->name : std::string()},
      {"cur", cur ? *cur : -1},
      {"focus", focus},
      {"activeNow", now ? static_cast<double>(now->ctx) : -1.0},
      {"prepIdx", prepIdx(prepSelA)},
      {"prepOpen", prepOpen},
  });
}

}  // namespace marovek

#include "link/Link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unordered_map>

#include "link/Frame.h"
#include "link/Text.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/FdSource.h"
#include "platform/NetAddress.h"
#include "platform/Queue.h"
#include "platform/Socket.h"
#include "platform/WorkItem.h"
#include "shared/Addr.h"
#include "shared/Base64.h"
#include "shared/SettingsFile.h"

namespace marovek::link {

namespace {

// Kinds of the pairing messages (an ASCII digit after the head).
constexpr char HELLO = '0', STATUS = '1', ASK = '2', ANSWER = '3', STANDBY = '4', REQUEST = '5',
               CHALLENGE = '6', PROOF = '7';
constexpr char WAVE_REQUEST = 0x10;

// A text field of a pairing object: missing or null is empty, other values their JSON text.
std::string field(const JS& obj, std::string_view key) {
  const JS* v = obj[key];
  if (!v || v->isNull()) return {};
  if (const auto* s = v->string()) return *s;
  return v->text();
}

bool autoFlag(const JS& obj) {
  const JS* v = obj["auto"];
  if (!v) return false;
  if (auto b = v->boolean()) return *b;
  if (auto n = v->number()) return *n >= 1 && *n < 2;
  return false;
}

std::string trimBlanks(std::string_view s) {
  auto a = s.find_first_not_of(" \t");
  if (a == std::string_view::npos) return {};
  return std::string(s.substr(a, s.find_last_not_of(" \t") - a + 1));
}

// The device id of a pairHello. An id with control characters could forge log lines and state:
// it counts as none.
std::string helloId(const JS& body) {
  std::string raw = field(body, "id");
  return hasControls(raw) ? std::string() : cutChars(stripControls(raw), 64);
}

bool lowerHex64(std::string_view h) {
  return h.size() == 64 && std::all_of(h.begin(), h.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

const std::string* entryText(const Entry& e, const std::string& key) {
  auto it = e.find(key);
  return it == e.end() ? nullptr : it->second.string();
}

}  // namespace

JS parseBody(std::string_view body) {
  auto v = body.size() > 4 ? JS::parse(body.substr(4)) : std::nullopt;
  if (v && v->object()) return *v;
  return JS(JS::Object{});
}

Link::Link(std::string support, std::string mid, std::string macName)
    : SUPPORT(support),
      TRUST_FILE(support + "/devices.json"),
      MID(std::move(mid)),
      MAC_NAME(std::move(macName)) {}

Link::~Link() {
  if (stateLater_) stateLater_->cancel();
  // Lookups in flight must not answer to a Link that is gone.
  auto running = std::move(nameLookups);
  for (auto& [at, lookup] : running)
    if (lookup.stop) lookup.stop();
}

void Link::log(std::string_view text) { log(toCore, text); }

void Link::log(const std::function<void(const JS&)>& toCore, std::string_view text) {
  if (toCore) {
    toCore(JS::Object{{"log", JS(text)}});
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

void Link::ipc(const JS& obj) {
  if (toCore) toCore(obj);
}

// ---- connections and frames ----

void Link::onAccept(int lfd) {
  for (int taken = 0; taken < ACCEPT_BATCH; ++taken) {
    int fd = Socket::accept(lfd, nullptr, true);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors the listener stays readable. A stranger gives its descriptor up
        // (let go of on the loop's next turn, when the listener is tried again), so that a
        // phone can still come in; with no stranger left, rest instead of spinning on it.
        if (Ptr c = firstToGo([](const Client&) { return true; })) {
          close(c);
        } else if (pauseAccept) {
          pauseAccept();
        }
      }
      return;
    }
    std::string address = Socket::peerAddress(fd).host();
    std::string bare = bareIp(address);
    auto here = [&] {
      const auto& at = counts().at;
      auto it = at.find(bare);
      return it == at.end() ? AddressCount{} : it->second;
    };
    if (here().connections >= MAX_PER_ADDRESS) {
      // What the address's connections not heard from yet have sent is read first: a phone's
      // hello that arrived while this batch of newcomers was being taken shows it for what it
      // is, or a crowd from the phone's own address, dialling again as fast as it is dropped,
      // would age it into the oldest silent one before the Link ever read it.
      std::vector<Ptr> unheard;
      eachLive([&](const Ptr& c) {
        if (c->bare == bare && !c->heard && !c->trusted) unheard.push_back(c);
      });
      for (const Ptr& c : unheard) onReadable(c);
    }
    bool waits = false;
    if (here().connections >= MAX_PER_ADDRESS) {
      // Idle strangers must not lock a phone out of its own address, nor push out one whose
      // hello is still on its way: a newcomer that has said nothing yet takes no place, it waits
      // beside them, and its first bytes make room (takePlace). Of eight waiting, the oldest
      // goes. Only eight admitted connections refuse a ninth.
      if (!firstToGo([&](const Client& c) { return c.bare == bare && !c.waiting; })) {
        ::close(fd);
        continue;
      }
      if (here().waiting >= MAX_PER_ADDRESS) {
        Ptr oldest;
        eachLive([&](const Ptr& c) {
          if (!oldest && c->waiting && c->bare == bare) oldest = c;
        });
        if (oldest) close(oldest);
      }
      waits = true;
    }
    // Strangers from every address together: the address holding the most makes room, so
    // that many addresses cannot hold every descriptor while a phone waits outside. It does
    // so only where that evens the shares out: for an address that holds none, or two fewer
    // than the one giving way. Anyone else is turned away at once, as a ninth of an address
    // is, so that a crowd that keeps dialling trades no places and costs little.
    if (counts().strangers >= MAX_UNADMITTED) {
      const size_t mine = here().strangers;
      Ptr c = mine > 0 && mine + 2 > counts().most ? nullptr
                                                   : firstToGo([](const Client&) { return true; });
      if (!c) {
        ::close(fd);
        continue;
      }
      close(c);
    }
    Socket::setNoDelay(fd, true);
    // What came with the connection is read at once: a phone's hello is often there already,
    // and with it the phone is known before the next newcomer may push anyone out.
    Ptr client = adopt(fd, std::move(address));
    client->waiting = waits;
    countsStale_ = true;
    if (!client->closed) onReadable(client);
  }
}

bool Link::takePlace(const Ptr& client) {
  client->waiting = false;
  countsStale_ = true;
  if (counts().at.at(client->bare).connections <= MAX_PER_ADDRESS) return true;
  Ptr c = firstToGo([&](const Client& o) {
    return o.bare == client->bare && !o.waiting && &o != client.get();
  });
  if (!c) {
    close(client);
    return false;
  }
  close(c);
  return true;
}

Link::Ptr Link::firstToGo(const std::function<bool(const Client&)>& among) const {
  // Whoever fills the room holds many connections: the address holding the most strangers makes
  // room first. A phone's own address holds one or two, so a crowd from many addresses cannot
  // push it out, whatever id the crowd names (a device's id travels in the clear in every
  // hello, so naming it earns nothing). Of one address, the oldest stranger that has shown what
  // it is goes first. One not heard from yet comes next: its first bytes may be a known phone's
  // hello still on its way. One holding a challenge goes last: it may be about to answer.
  const auto& at = counts().at;
  Ptr first;
  size_t most = 0;
  int lowest = 0;
  eachLive([&](const Ptr& c) {
    if (c->trusted || !among(*c)) return;
    const size_t held = at.find(c->bare)->second.strangers;
    const int rank = c->nonce ? 2 : c->heard ? 0 : 1;
    if (!first || held > most || (held == most && rank < lowest)) {
      first = c;
      most = held;
      lowest = rank;
    }
  });
  return first;
}

const Link::Counts& Link::counts() const {
  if (!countsStale_) return counts_;
  counts_ = Counts{};
  eachLive([&](const Ptr& c) {
    AddressCount& n = counts_.at[c->bare];
    if (c->waiting)
      ++n.waiting;
    else
      ++n.connections;
    if (c->trusted) return;
    ++n.strangers;
    ++counts_.strangers;
    counts_.most = std::max(counts_.most, n.strangers);
  });
  countsStale_ = false;
  return counts_;
}

Link::Ptr Link::adopt(int fd, std::string address, bool watch) {
  auto client = std::make_shared<Client>(fd, std::move(address));
  client->bare = bareIp(client->address);
  client->deadline = hrMs() + HELLO_WINDOW_MS;
  clients[fd] = client;
  order.push_back(client);
  countsStale_ = true;
  log("телефон подключился по Wi-Fi (" + client->address + ")");
  if (watch) {
    std::weak_ptr<Client> weak = client;
    client->reader = FdSource::read(fd, Queue::main(), [this, weak] {
      if (auto c = weak.lock()) onReadable(c);
    });
    client->writer = FdSource::write(fd, Queue::main(), [this, weak] {
      if (auto c = weak.lock()) flush(c);
    });
    // The socket closes once both sources have let go of it.
    auto holders = std::make_shared<int>(2);
    auto release = [fd, holders] {
      if (--*holders == 0) ::close(fd);
    };
    client->reader->setCancelHandler(release);
    client->writer->setCancelHandler(release);
    client->reader->resume();
  }
  pushState();
  return client;
}

std::vector<Link::Ptr> Link::live() const { return order; }

void Link::onReadable(const Ptr& client) {
  if (client->closed) return;
  static char chunk[65536];
  bool ended = false;
  while (true) {
    size_t room = sizeof chunk;
    if (!client->trusted) {
      // A stranger's bytes are taken no faster than its (small) frames are handled; the
      // readiness stays and brings the rest.
      const size_t cap = frameLimit(*client) + 4;
      if (client->buf.size() >= cap) break;
      room = std::min(room, cap - client->buf.size());
    }
    ssize_t n = ::recv(client->fd, chunk, room, 0);
    if (n > 0) {
      client->heard = true;
      client->buf.append(chunk, static_cast<size_t>(n));
      if (!client->trusted && unadmittedBytes() > UNADMITTED_BUDGET) {
        // Not the newcomer pays: whoever holds the most makes room.
        makeRoom();
        if (client->closed) return;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    break;
  }
  // Bytes that came with the end of the stream are not handled.
  if (ended) return close(client);
  received(client, {});
}

void Link::received(const Ptr& client, std::string_view bytes) {
  if (client->closed) return;
  if (!bytes.empty()) client->heard = true;
  if (client->waiting && client->heard && !takePlace(client)) return;
  client->buf.append(bytes);
  size_t pos = 0;
  while (!client->closed) {
    std::string_view body;
    Cut cut = cutFrame(client->buf, pos, body, frameLimit(*client));
    if (cut == Cut::More) break;
    if (cut == Cut::TooLong) return close(client);
    onBody(client, std::string(body));
  }
  if (client->closed) return;
  client->buf.erase(0, pos);
  // A stranger's frame must arrive whole in time; the time runs from the frame's first bytes.
  if (client->trusted || client->buf.empty())
    client->partSince = 0;
  else if (pos > 0 || client->partSince == 0)
    client->partSince = hrMs();
}

size_t Link::frameLimit(const Client& client) {
  if (client.trusted) return MAX_FRAME;
  return client.id && !client.id->empty() ? HELLO_SAID_FRAME : UNADMITTED_FRAME;
}

void Link::flush(const Ptr& client) {
  bool tookBulk = false;
  while (!client->closed) {
    if (client->outPos >= client->out.size()) {
      // What is in `out` has gone whole: next come the waiting frames, then one list frame.
      if (client->bulkNow) tookBulk = true;
      client->bulkNow = 0;
      client->out.clear();
      client->outPos = 0;
      if (!client->later.empty()) {
        client->out.swap(client->later);
      } else if (!client->bulk.empty()) {
        auto& [framed, seq] = client->bulk.front();
        client->out = *framed;
        client->bulkNow = seq;
        client->bulkBytes -= framed->size();
        client->bulk.pop_front();
      } else {
        client->stalledAt = 0;
        if (client->writing && client->writer) {
          client->writing = false;
          client->writer->suspend();
        }
        break;
      }
    }
    ssize_t n = Socket::send(client->fd, std::string_view(client->out).substr(client->outPos));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (client->stalledAt == 0) client->stalledAt = hrMs();
      if (!client->writing && client->writer) {
        client->writing = true;
        client->writer->resume();
      }
      break;
    }
    if (n <= 0) return close(client);
    client->stalledAt = 0;
    client->outPos += static_cast<size_t>(n);
    if (client->outPos >= (1u << 20) && client->outPos * 2 >= client->out.size()) {
      client->out.erase(0, client->outPos);
      client->outPos = 0;
    }
  }
  if (tookBulk) reportTook(client);
}

void Link::write(const Ptr& client, std::string_view bytes) {
  if (client->closed || overflows(client, bytes.size())) return;
  (client->bulkNow ? client->later : client->out).append(bytes);
  flush(client);
}

void Link::sendBulk(const Ptr& client, const std::shared_ptr<const std::string>& framed,
                    int64_t seq) {
  if (client->closed || overflows(client, framed->size())) return;
  client->bulk.emplace_back(framed, seq);
  client->bulkBytes += framed->size();
  client->bulkGiven = std::max(client->bulkGiven, seq);
  flush(client);
}

bool Link::overflows(const Ptr& client, size_t more) {
  // A stranger that does not read its replies is not worth buffering for.
  const size_t cap = client->trusted ? MAX_OUT : UNADMITTED_OUT;
  if (client->queued() + more <= cap) return false;
  if (client->trusted)
    log("Wi-Fi: «" + client->name + "» — в очереди больше " + std::to_string(MAX_OUT >> 20) +
        " МБ — отключаю");
  close(client);
  return true;
}

void Link::reportTook(const Ptr& client) {
  const int64_t took = client->bulkTaken();
  if (!client->id || took <= client->bulkTook) return;
  client->bulkTook = took;
  ipc(JS::Object{{"took", took}, {"from", *client->id}});
}

void Link::send(const Ptr& client, std::string_view body) {
  if (client->closed) return;
  write(client, frame(body));
}

void Link::sendJson(const Ptr& client, char kind, const JS& object) {
  std::string body = "\x7DKQ";
  body += kind;
  body += object.text();
  send(client, body);
}

void Link::close(const Ptr& client) {
  if (client->closed) return;
  client->closed = true;
  if (client->reader || client->writer) {
    if (client->reader) client->reader->cancel();
    if (client->writer) {
      if (!client->writing) client->writer->resume();
      client->writer->cancel();
    }
  } else {
    ::close(client->fd);
  }
  auto it = clients.find(client->fd);
  if (it == clients.end() || it->second != client) return;
  clients.erase(it);
  std::erase(order, client);
  countsStale_ = true;
  log("телефон отключился от Wi-Fi");
  // The core closes what it kept open for the device (its library) once no admitted
  // connection of it is left.
  if (client->token && client->id && !openConnection(*client->id, true))
    ipc(JS::Object{{"gone", *client->id}});
  updateAllow();
}

void Link::sweep() {
  const double now = hrMs();
  for (const auto& c : live()) {
    if (!c->trusted && ((c->deadline > 0 && now >= c->deadline) ||
                        (c->partSince > 0 && now - c->partSince >= FRAME_WINDOW_MS))) {
      close(c);
    } else if (c->stalledAt > 0 && now - c->stalledAt >= NO_PROGRESS_MS) {
      log("Wi-Fi: «" + c->name + "» не забирает данные " +
          std::to_string(static_cast<int>(NO_PROGRESS_MS / 1000)) + " с — отключаю");
      close(c);
    }
  }
  readUnreadList();
  if (unsaved_ && now >= saveRetryAt_) {
    saveRetryAt_ = now + SAVE_RETRY_MS;
    std::string why;
    if (writeTrusted(why)) {
      unsaved_ = false;
      log("список устройств записан");
    }
  }
  for (auto it = nameLookups.begin(); it != nameLookups.end();) {
    NameLookup& l = it->second;
    if (l.retryAt <= 0 || now < l.retryAt) {
      ++it;
    } else if (!awaited(l)) {
      it = nameLookups.erase(it);
    } else if (lookupsRunning() >= MAX_LOOKUPS || !lookupsInAll.take({}, now)) {
      // A try again counts among the lookups running and started, as a first one does.
      l.retryAt = now + LOOKUP_GAP_MS;
      ++it;
    } else {
      const std::string at = it->first;
      ++it;
      tryLookup(at);
    }
  }
  pairingGate.prune(now);
  lookupGate.prune(now);
  lookupsInAll.prune(now);
}

size_t Link::unadmittedBytes() const {
  size_t n = 0;
  for (const auto& [fd, c] : clients)
    if (!c->trusted) n += c->buf.size();
  return n;
}

void Link::makeRoom() {
  size_t held = unadmittedBytes();
  while (held > UNADMITTED_BUDGET) {
    Ptr largest;
    for (const auto& c : live())
      if (!c->trusted && (!largest || c->buf.size() > largest->buf.size())) largest = c;
    if (!largest || largest->buf.empty()) return;
    held -= largest->buf.size();
    close(largest);
  }
}

// ---- pairing and admission ----

JS Link::status(const char* s) const {
  return JS::Object{{"s", s}, {"mac", MAC_NAME}, {"mid", MID}};
}

void Link::onBody(const Ptr& client, std::string_view body) {
  if (body.size() < 4 || body[0] != '\x7D' || body[1] != 'K' || body[2] != 'Q') return;
  char kind = body[3];
  // Every message of a stranger costs a reply, a log line or a state report: a few a second
  // per address, the rest dropped. A known phone is not held back by strangers that share its
  // address: the first hello of a connection, when it names a device with a key, costs only a
  // challenge, and the proof that answers it is paced if it fails. Anything more pays.
  std::optional<JS> object;  // parsed once, before the pace only for a first hello
  if (!client->trusted) {
    bool free = false;
    if (kind == HELLO && client->hellos++ == 0) {
      object = parseBody(body);
      free = namesKey(*object);
    } else if (kind == PROOF) {
      free = client->id && client->nonce && client->challenges == 1;
    }
    if (!free && !pairingGate.take(client->bare, hrMs())) return;
  }
  std::optional<uint8_t> b4;
  if (body.size() > 4) b4 = static_cast<uint8_t>(body[4]);
  switch (kind) {
    case HELLO:
      return hello(client, object ? *object : parseBody(body));
    case ANSWER:
      if (b4 && client->asked && *b4 == 1) {
        admit(client, true);
        return;
      }
      client->asked = false;
      return pushState();
    case STANDBY: {
      bool was = client->standby;
      client->standby = b4 && *b4 == 1;
      if (client->trusted && was && !client->standby) ipc(JS::Object{{"phone", 1}});
      return updateAllow();
    }
    case REQUEST:
      if (client->id && !client->trusted && !client->requested) return request(client);
      break;
    case PROOF:
      if (client->id && client->nonce && !client->trusted) return proof(client, parseBody(body));
      break;
    default:
      break;
  }
  if (!client->trusted) return;
  if (kind == WAVE_REQUEST && b4) {
    ipc(JS::Object{{"wave", *b4}});
  } else {
    ipc(JS::Object{{"cmd", Base64::encode(body)}, {"from", client->id.value_or("")}});
  }
}

bool Link::namesKey(const JS& hello) const {
  auto it = trusted.find(helloId(hello));
  const std::string* key = it == trusted.end() ? nullptr : entryText(it->second, "key");
  return key && isKey(*key);
}

void Link::hello(const Ptr& client, const JS& body) {
  std::string id = helloId(body);
  std::string name = cutChars(trimBlanks(stripControls(field(body, "name"))), 40);
  bool autoName = autoFlag(body);
  if (autoName && !id.empty()) startLookup(client, id);

  if (client->trusted) {
    if (client->id == id && !name.empty() && name != client->name && !autoName) {
      log("Wi-Fi: «" + client->name + "» теперь «" + name + "»");
      client->name = name;
      if (auto it = trusted.find(id); it != trusted.end()) it->second["name"] = name;
      saveTrusted();
      pushState();
    }
    return;
  }
  // A hello starts the pairing afresh: nothing of an earlier one stays (a challenge answers
  // only the hello that asked for it; the user's yes was for the device then named).
  client->nonce.reset();
  const bool otherId = client->id != id;
  if (otherId) {
    client->asked = false;
    client->requested = false;
  }
  client->id = id;
  client->name = name.empty() ? "iPhone" : name;
  if (id.empty()) {
    // Without an id there is nothing to decide: the time to say hello runs again.
    if (client->deadline == 0) client->deadline = hrMs() + HELLO_WINDOW_MS;
    if (otherId) pushState();
    return;
  }
  if (!trusted.count(id)) readUnreadList();
  auto it = trusted.find(id);
  client->deadline = 0;  // from here on the user decides, or the phone proves its key
  if (it == trusted.end()) {
    sendJson(client, STATUS, status("wait"));
    log("Wi-Fi: «" + client->name +
        "» просит доступ — разрешить в значке помощника (Devices → CONNECT)");
    return pushState();
  }
  const std::string* key = entryText(it->second, "key");
  if (key && isKey(*key)) {
    client->nonce = randomHex(16);
    ++client->challenges;
    client->deadline = hrMs() + HELLO_WINDOW_MS;
    JS challenge = JS::Object{{"n", *client->nonce}, {"mac", MAC_NAME}, {"mid", MID}};
    sendJson(client, CHALLENGE, challenge);
  } else {
    // Without a real key there is nothing to prove: the user must allow the device anew.
    keyFailed(client);
  }
  pushState();
}

void Link::keyFailed(const Ptr& client) {
  client->deadline = 0;
  sendJson(client, STATUS, status("wait"));
  log("Wi-Fi: «" + client->name +
      "» — ключ не подошёл (телефон переустановлен?) — разрешить заново");
}

void Link::request(const Ptr& client) {
  client->requested = true;
  log("Wi-Fi: «" + client->name + "» просит доступ с телефона — Allow в значке помощника");
  double now = nowMs();
  std::erase_if(notified, [now](const auto& p) { return now - p.second > NOTIFY_GAP_MS; });
  const std::string& id = *client->id;
  const double mono = hrMs();
  if (!notified.count(id) && notify) {
    // Many devices asking at once (or one posing as many) raise one notification in a while.
    if (mono - notifiedAny < NOTIFY_ANY_GAP_MS) {
      if (!notifyMuted) log("Wi-Fi: много запросов доступа — уведомления не чаще раза в 5 с");
      notifyMuted = true;
    } else if (notify(client->name + " wants to control Serato",
                      "Allow it in the MAROVEK Helper menu (Wi-Fi devices).")) {
      notified[id] = now;
      notifiedAny = mono;
      notifyMuted = false;
    }
  }
  pushState();
}

void Link::proof(const Ptr& client, const JS& body) {
  std::string h = field(body, "h");
  std::optional<std::string> key;
  if (auto it = trusted.find(*client->id); it != trusted.end())
    if (const std::string* k = entryText(it->second, "key"); k && isKey(*k)) key = unhex(*k);
  std::string presented = lowerHex64(h) ? *unhex(h) : std::string();
  std::string challenge = *client->nonce;
  client->nonce.reset();  // a challenge answers one proof
  bool pass = false;
  if (key) {
    auto expected = Crypto::hmacSha256(*key, challenge);
    pass = Crypto::equal(Crypto::Bytes(expected), Crypto::bytes(presented));
  }
  if (pass) {
    admit(client);
    return;
  }
  if (!pairingGate.take(client->bare, hrMs())) {
    client->deadline = 0;  // waits for the user like any other failure, without a word
    return;
  }
  keyFailed(client);
}

bool Link::admit(const Ptr& client, bool newKey, std::string* why) {
  if (!client->id) return false;
  const std::string id = *client->id;
  std::optional<Entry> before;
  if (auto it = trusted.find(id); it != trusted.end()) before = it->second;
  std::optional<std::string> previous;
  if (const std::string* k = before ? entryText(*before, "key") : nullptr) previous = *k;
  std::string key = !newKey && previous && isKey(*previous) ? *previous : randomHex(32);
  Entry& entry = trusted[id];
  if (!before) entry["added"] = iso();
  entry["name"] = client->name;
  entry["seen"] = iso();
  entry["key"] = key;
  // A new key is on the disk before the phone has it. A phone that proved its key is not made
  // to wait for the disk: only the time it was seen is new.
  const bool keyIsNew = !previous || *previous != key;
  if (keyIsNew) {
    const bool wasUnsaved = unsaved_;
    std::string reason;
    if (!saveTrusted(&reason)) {
      // A key the disk does not hold would be unknown after a restart: the phone is not
      // admitted, and waits for the user's yes again as before.
      if (before) {
        trusted[id] = std::move(*before);
      } else {
        trusted.erase(id);
      }
      unsaved_ = wasUnsaved;
      client->asked = false;
      client->deadline = 0;
      sendJson(client, STATUS, status("wait"));
      log("Wi-Fi: «" + client->name + "» не допущено — ключ не записан на диск: " + reason);
      pushState();
      if (why) *why = std::move(reason);
      return false;
    }
  }
  client->trusted = true;
  countsStale_ = true;
  client->deadline = 0;
  client->asked = false;
  client->requested = false;
  client->token = randomHex(8);
  JS::Object st = *status("ok").object();
  st.emplace_back("t", *client->token);
  if (keyIsNew) st.emplace_back("k", key);
  sendJson(client, STATUS, JS(std::move(st)));
  if (!keyIsNew) saveTrusted();
  // A phone that is admitted again has lost its earlier connections: they would only hold
  // up what is paced for the phones.
  for (const auto& c : live())
    if (c != client && c->trusted && c->id == id) close(c);
  updateAllow();
  log("Wi-Fi: «" + client->name + "» — доверенное, работает");
  // "from": the core starts the device afresh (what it kept for the lost connection is over).
  ipc(JS::Object{{"phone", 1}, {"from", id}});
  return true;
}

void Link::updateAllow() {
  JS::Array allow;
  eachLive([&](const Ptr& c) {
    if (c->trusted && !c->standby && c->token) allow.push_back(JS::Array{c->bare, *c->token});
  });
  ipc(JS::Object{{"allow", JS(std::move(allow))}});
  pushState();
}

// ---- trusted devices and names ----

std::optional<TrustedMap> Link::readTrustedFile() {
  // Entries that are no objects are left out and said; the file keeps them, aside, once
  // before its next write.
  static const SettingsFile::Check entries =
      SettingsFile::members([](const JS& entry) { return entry.object() != nullptr; });
  auto value = SettingsFile::read(TRUST_FILE, entries, [this](std::string_view l) { log(l); });
  if (SettingsFile::unread(TRUST_FILE)) return std::nullopt;
  return value ? trustedOf(*value) : TrustedMap{};
}

void Link::loadTrusted() {
  // A list that could not be read (no permission, an I/O error) starts empty and is not
  // written until it has been read: then its devices join.
  trusted = readTrustedFile().value_or(TrustedMap{});
}

bool Link::readAgain(std::string& why) {
  if (!SettingsFile::unread(TRUST_FILE)) return true;
  auto got = readTrustedFile();
  if (!got) {
    why = SettingsFile::notRead(TRUST_FILE).value_or("devices.json could not be read");
    return false;
  }
  // The devices held now stay as they are; the file's others join them.
  for (auto& [id, entry] : *got) trusted.try_emplace(id, std::move(entry));
  log("список устройств прочитан: " + std::to_string(trusted.size()) + " устройств");
  return true;
}

void Link::readUnreadList() {
  const double now = hrMs();
  if (!SettingsFile::unread(TRUST_FILE) || now < listRetryAt_) return;
  listRetryAt_ = now + LIST_RETRY_MS;
  std::string why;
  if (readAgain(why)) pushState();
}

bool Link::writeTrusted(std::string& why) {
  if (!readAgain(why)) return false;
  // It holds the device keys: the file, and a damaged one kept aside, are the owner's only.
  return SettingsFile::write(TRUST_FILE, trustedText(trusted), &why,
                             {0600, [this](std::string_view l) { log(l); }});
}

bool Link::saveTrusted(std::string* why) {
  std::string reason;
  if (writeTrusted(reason)) {
    unsaved_ = false;
    return true;
  }
  // A key that lives only in memory is lost with the process: say so, and try again later.
  log("не сохранил список устройств: " + reason);
  unsaved_ = true;
  saveRetryAt_ = hrMs() + SAVE_RETRY_MS;
  if (why) *why = std::move(reason);
  return false;
}

void Link::startLookup(const Ptr& client, const std::string& id) {
  if (!systemName) return;
  const std::string& at = client->bare;
  if (auto it = nameLookups.find(at); it != nameLookups.end()) {
    // The address's lookup runs: its answer serves this connection too (the phone back on a
    // new connection, or asking for another id).
    std::erase_if(it->second.askers, [&](const auto& a) {
      auto c = a.first.lock();
      return !c || c->closed || c == client;
    });
    it->second.askers.emplace_back(client, id);
    return;
  }
  const double now = hrMs();
  if (lookupsRunning() >= MAX_LOOKUPS || !lookupGate.take(at, now) || !lookupsInAll.take({}, now))
    return;
  NameLookup& lookup = nameLookups[at];
  lookup.askers.emplace_back(client, id);
  lookup.address = client->address;
  tryLookup(at);
}

void Link::tryLookup(const std::string& at) {
  NameLookup& lookup = nameLookups[at];
  ++lookup.tries;
  lookup.retryAt = 0;
  // Copies: an answer given at once ends the entry.
  const std::string address = lookup.address;
  const std::vector<std::string> skip = lookup.others;
  auto stop = systemName(address, skip, [this, at](NameFound found) {
    auto it = nameLookups.find(at);
    if (it == nameLookups.end()) return;
    NameLookup& l = it->second;
    l.stop = nullptr;
    if (!found.name && l.tries < LOOKUP_TRIES && awaited(l)) {
      for (auto& n : found.others)
        if (std::find(l.others.begin(), l.others.end(), n) == l.others.end())
          l.others.push_back(std::move(n));
      l.retryAt = hrMs() + LOOKUP_GAP_MS * (1 << (l.tries - 1));
      return;
    }
    auto askers = std::move(l.askers);
    nameLookups.erase(it);
    for (const auto& [asker, asked] : askers) applyName(asker, asked, found.name);
  });
  if (auto it = nameLookups.find(at); it != nameLookups.end() && it->second.retryAt == 0)
    it->second.stop = std::move(stop);
}

size_t Link::lookupsRunning() const {
  size_t n = 0;
  for (const auto& [at, l] : nameLookups) n += l.retryAt <= 0;
  return n;
}

bool Link::awaited(const NameLookup& lookup) const {
  for (const auto& [weak, id] : lookup.askers) {
    auto c = weak.lock();
    if (!c || c->closed || c->id != id) continue;
    auto it = clients.find(c->fd);
    if (it != clients.end() && it->second == c) return true;
  }
  return false;
}

void Link::applyName(const std::weak_ptr<Client>& weak, const std::string& id,
                     std::optional<std::string> found) {
  if (!found) return;
  auto client = weak.lock();
  if (!client || client->id != id) return;
  auto it = clients.find(client->fd);
  if (it == clients.end() || it->second != client) return;
  std::string name = cutChars(stripControls(*found), 40);
  if (name.empty() || name == client->name) return;
  client->name = name;
  // Only an admitted connection speaks for the trusted entry.
  if (client->trusted)
    if (auto t = trusted.find(id); t != trusted.end()) {
      t->second["name"] = name;
      saveTrusted();
    }
  log("Wi-Fi: имя устройства — «" + name + "»");
  pushState();
}

// ---- the core's messages ----

Link::Ptr Link::openConnection(const std::string& id, bool admitted) const {
  for (const auto& c : live())
    if (c->id == id && (!admitted || c->trusted)) return c;
  return nullptr;
}

void Link::onMessage(const JS& object) {
  if (const JS* v = object["send"]; v && v->string()) {
    if (auto msg = Base64::decode(*v->string())) {
      auto f = std::make_shared<const std::string>(frame(*msg));
      // A numbered message is part of a long list: it waits behind the rest and the core
      // hears when each phone has taken it. The core paces each phone on its own, so such a
      // message may be only for some phones ("to"), or for all but some ("except"): those
      // that are behind get it later.
      const JS* seq = object["bulk"];
      const int64_t n = seq && seq->number() ? static_cast<int64_t>(*seq->number()) : 0;
      const JS* to = n > 0 ? object["to"] : nullptr;
      const JS* except = n > 0 ? object["except"] : nullptr;
      auto listed = [](const JS* ids, const std::optional<std::string>& id) {
        if (!ids || !ids->array() || !id) return false;
        const auto& a = *ids->array();
        return std::any_of(a.begin(), a.end(),
                           [&](const JS& v) { return v.string() && *v.string() == *id; });
      };
      std::vector<std::string> reached;
      for (const auto& c : live()) {
        if (!c->trusted || c->standby || c->closed) continue;
        if ((to && !listed(to, c->id)) || listed(except, c->id)) continue;
        if (n <= 0) {
          write(c, *f);
          continue;
        }
        sendBulk(c, f, n);
        if (c->id) reached.push_back(*c->id);
      }
      // A phone that is not here to take its share has it taken: nothing waits for it.
      if (to && to->array())
        for (const auto& v : *to->array())
          if (v.string() && std::find(reached.begin(), reached.end(), *v.string()) == reached.end())
            ipc(JS::Object{{"took", n}, {"from", *v.string()}});
    }
  }
  if (const JS* v = object["sendTo"]; v && v->array() && v->array()->size() == 2) {
    const auto& a = *v->array();
    if (a[0].string() && a[1].string())
      if (auto msg = Base64::decode(*a[1].string()))
        for (const auto& c : live())
          if (c->id == *a[0].string() && c->trusted) {
            send(c, *msg);
            break;
          }
  }
  if (const JS* v = object["connect"]; v && v->string()) {
    const std::string id = *v->string();
    std::optional<std::string> error = "the phone is no longer waiting for approval";
    for (const auto& c : live()) {
      if (c->id != id || c->trusted || c->nonce) continue;
      if (c->requested) {
        std::string why;
        if (admit(c, true, &why)) {
          error.reset();
        } else {
          error = "the phone was not admitted: its key could not be written to devices.json (" +
                  why + ")";
        }
      } else {
        c->asked = true;
        sendJson(c, ASK, JS::Object{{"mac", MAC_NAME}, {"mid", MID}});
        pushState();
        error.reset();
      }
      break;
    }
    // Whoever approved hears whether the phone holds its trust past a restart.
    JS::Object answer{{"approved", id}, {"ok", !error}};
    if (error) answer.emplace_back("error", *error);
    ipc(JS(std::move(answer)));
  }
  if (const JS* v = object["remove"]; v && v->string()) {
    const std::string id = *v->string();
    std::string why;
    // Nothing to write when the file neither holds the device nor waits for a write.
    // A list not read yet is read first, so that the device it holds is taken out of it.
    const bool saved = readAgain(why) && ((!trusted.erase(id) && !unsaved_) || saveTrusted(&why));
    for (const auto& c : live())
      if (c->id == id) {
        c->trusted = false;
        close(c);
      }
    updateAllow();
    log("Wi-Fi: устройство " + cutChars(id, 8) + " — доступ убран");
    // The phone is refused now either way; whoever asked hears whether that outlives a restart.
    JS::Object answer{{"removed", id}, {"ok", saved}};
    if (!saved) {
      log("Wi-Fi: устройство " + cutChars(id, 8) +
          " убрано только до перезапуска — devices.json не записан: " + why);
      answer.emplace_back("error",
                          "access removed until the next start only: devices.json not "
                          "written (" +
                              why + ")");
    }
    ipc(JS(std::move(answer)));
  }
}

void Link::pushState() {
  if (stateLater_) return;  // the report due soon will hold this change too
  const double wait = stateAt_ + STATE_GAP_MS - hrMs();
  if (wait <= 0) return sendState();
  stateLater_ = WorkItem::make([this] {
    stateLater_.reset();
    sendState();
  });
  Queue::main().asyncAfter(std::chrono::microseconds(static_cast<int64_t>(wait * 1000) + 1),
                           stateLater_);
}

void Link::sendState() {
  stateAt_ = hrMs();
  std::vector<std::string> ids;
  for (const auto& [id, entry] : trusted) ids.push_back(id);
  auto list = live();
  // The first open connection of each device, found in one pass: strangers can be many.
  std::unordered_map<std::string, Ptr> first;
  for (const auto& c : list)
    if (c->id && first.try_emplace(*c->id, c).second && !trusted.count(*c->id))
      ids.push_back(*c->id);
  JS::Array devices;
  for (const auto& id : ids) {
    auto f = first.find(id);
    Ptr conn = f == first.end() ? nullptr : f->second;
    auto t = trusted.find(id);
    const Entry* entry = t == trusted.end() ? nullptr : &t->second;
    std::string name = "iPhone";
    if (conn) {
      name = conn->name;
    } else if (const std::string* n = entry ? entryText(*entry, "name") : nullptr) {
      name = *n;
    }
    JS seen;
    if (entry)
      if (auto s = entry->find("seen"); s != entry->end()) seen = s->second;
    devices.push_back(JS::Object{{"id", id},
                                 {"name", name},
                                 {"trusted", entry != nullptr},
                                 {"online", conn && !conn->standby},
                                 {"asked", conn && conn->asked},
                                 {"requested", conn && conn->requested && !entry},
                                 {"seen", seen},
                                 {"conn", conn && conn->trusted}});
  }
  JS::Array addresses;
  bool connected = false;
  for (const auto& c : list)
    if (c->trusted) {
      addresses.emplace_back(c->address);
      connected = connected || !c->standby;
    }
  ipc(JS::Object{{"state", JS::Object{{"devices", JS(std::move(devices))},
                                      {"addresses", JS(std::move(addresses))},
                                      {"connected", connected}}}});
}

}  // namespace marovek::link

#include "tools/core/phone/Usb.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "platform/Queue.h"
#include "platform/TimerSource.h"
#include "tools/core/phone/UsbFit.h"

namespace marovek {

namespace {

// The client the endpoint names are read through; the cable link's own.
std::mutex namesMu;
std::weak_ptr<MidiClient> namesClient;

// The first endpoint whose display name holds `part`; 0 for none.
MidiRef find(const std::vector<MidiEndpoint>& list, const std::string& part) {
  for (const auto& ep : list)
    if (ep.name.find(part) != std::string::npos) return ep.ref;
  return 0;
}

}  // namespace

std::string Usb::defaultPortName() {
  const char* v = std::getenv("PHONE_PORT");
  return v ? v : "iPhone";
}

std::shared_ptr<Usb> Usb::make(std::string portName) {
  auto usb = std::make_shared<Usb>(std::move(portName));
  usb->attach(MidiClient::create("MAROVEK Core", usb->changes()));
  return usb;
}

MidiClient::ChangeHandler Usb::changes() {
  // A change of the endpoints (the phone's, or every one as the server goes or comes back) is
  // looked at at once, not at the next poll: a server that went and came back between two polls
  // would otherwise leave the phone taken for one that never went.
  std::weak_ptr<Usb> weak = weak_from_this();
  return [weak] {
    Queue::main().async([weak] {
      if (auto self = weak.lock(); self && self->timer_) self->connect();
    });
  };
}

std::shared_ptr<Usb> Usb::opening(std::function<void()> onOpen, std::string portName) {
  auto usb = std::make_shared<Usb>(std::move(portName));
  std::weak_ptr<Usb> weak = usb;
  // Detached: a server that never answers keeps it for good, and the process may end meanwhile
  // (it exits without running static destructors).
  std::thread([weak, onOpen = std::move(onOpen), changes = usb->changes()]() mutable {
    std::shared_ptr<MidiClient> client = MidiClient::create("MAROVEK Core", std::move(changes));
    Queue::main().async([weak, client = std::move(client), onOpen = std::move(onOpen)] {
      auto self = weak.lock();
      if (!self) return;  // gone meanwhile: the client closes here
      self->attach(client);
      if (self->timer_) self->connect();  // a phone already there is adopted now
      if (onOpen) onOpen();
    });
  }).detach();
  return usb;
}

void Usb::attach(std::shared_ptr<MidiClient> client) {
  if (!client) return;
  std::weak_ptr<Usb> weak = weak_from_this();
  {
    std::lock_guard lock(namesMu);
    namesClient = client;
  }
  const MidiRef out = client->outputPort("phone out");
  // Runs on the client's receive thread: copy the words and move on.
  const MidiRef inp = client->inputPort("phone in", [weak](const UMPEventList& list) {
    std::vector<uint32_t> words;
    words.reserve(list.words().size());
    for (size_t p = 0; p < list.size(); ++p) {
      auto packet = list.packet(p);
      words.insert(words.end(), packet.begin(),
                   packet.begin() + std::min(packet.size(), SLICE_WORDS));
    }
    Queue::main().async([weak, words = std::move(words)] {
      if (auto self = weak.lock()) self->receive(words);
    });
  });
  // send() may run on another queue; it reads these only once a phone is adopted, which
  // happens after this on the main queue, but the lock keeps the hand-over plain.
  std::lock_guard lock(sendMu_);
  client_ = std::move(client);
  out_ = out;
  inp_ = inp;
}

Usb::Usb(std::string portName) : portName(std::move(portName)) {}

Usb::~Usb() {
  if (timer_) timer_->cancel();
}

std::string Usb::name(MidiRef endpoint) {
  std::shared_ptr<MidiClient> client;
  {
    std::lock_guard lock(namesMu);
    client = namesClient.lock();
  }
  return client ? client->displayName(endpoint) : std::string();
}

void Usb::start() {
  std::weak_ptr<Usb> weak = weak_from_this();
  timer_ = TimerSource::make(Queue::main(), [weak] {
    if (auto self = weak.lock()) self->connect();
  });
  timer_->schedule(std::chrono::nanoseconds::zero(), POLL);
  timer_->resume();
}

void Usb::connect() {
  const MidiRef foundDest = client_ ? find(client_->destinations(), portName) : 0;
  const MidiRef foundSrc = client_ && foundDest ? find(client_->sources(), portName) : 0;
  if (dest_.load() != 0) {
    if (foundDest != dest_.load()) {
      if (src_) client_->disconnectSource(inp_, src_);
      dest_ = 0;
      src_ = 0;
      listening_ = false;
      log("телефон отключился");
      if (!foundDest) return;
    } else if (foundSrc == src_) {
      // A connection the MIDI layer refused (its server going as the phone was taken) is asked
      // for again until it holds.
      if (src_ && !listening_) listening_ = client_->connectSource(inp_, src_);
      return;
    } else if (src_) {
      client_->disconnectSource(inp_, src_);
    }
  } else if (!foundDest) {
    return;
  }
  dest_ = foundDest;
  src_ = foundSrc;
  rx_.clear();
  listening_ = src_ && client_->connectSource(inp_, src_);
  log("телефон подключён (порт «" + portName + "»)");
  onConnect();
}

std::vector<UMPEventList> Usb::eventLists(std::span<const uint8_t> bytes) {
  const size_t n = std::max<size_t>((bytes.size() + 5) / 6, 1);
  std::vector<uint32_t> words;
  words.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    uint8_t d[6] = {};
    const size_t count = std::min<size_t>(6, bytes.size() - std::min(bytes.size(), 6 * i));
    std::copy_n(bytes.begin() + 6 * i, count, d);
    const uint32_t status = n == 1 ? 0 : i == 0 ? 1 : i == n - 1 ? 3 : 2;
    words.push_back(3u << 28 | status << 20 | uint32_t(count) << 16 | uint32_t(d[0]) << 8 | d[1]);
    words.push_back(uint32_t(d[2]) << 24 | uint32_t(d[3]) << 16 | uint32_t(d[4]) << 8 | d[5]);
  }
  std::vector<UMPEventList> lists;
  for (size_t w = 0; w < words.size(); w += SLICE_WORDS) {
    lists.emplace_back();
    lists.back().add(std::span(words).subspan(w, std::min(SLICE_WORDS, words.size() - w)));
  }
  return lists;
}

void Usb::send(std::span<const uint8_t> bytes) {
  if (dest_.load() == 0) return;
  std::lock_guard lock(sendMu_);
  // Read again under the lock: the phone may have gone while another message was going out.
  const MidiRef dest = dest_.load();
  if (dest == 0 || !client_) return;
  if (bytes.size() > MAX_MESSAGE) {
    const UsbFit fit = UsbFit::split(bytes, MAX_MESSAGE);
    if (fit.rowsLeft || fit.rowsCut)
      log("кабель: список не помещается в сообщение — строк не вошло: " +
          std::to_string(fit.rowsLeft) + ", укорочено: " + std::to_string(fit.rowsCut));
    if (!fit.parts.empty()) {
      for (const auto& part : fit.parts) put(dest, part);
      return;
    }
  }
  put(dest, bytes);
}

void Usb::put(MidiRef dest, std::span<const uint8_t> bytes) {
  bool sent = true;
  for (const auto& list : eventLists(bytes)) {
    if (!client_->send(out_, dest, list)) {
      sent = false;
      break;
    }
  }
  // A phone unplugged since the last poll is no refusal: the poll tells of it.
  if (sent || client_->displayName(dest).empty()) return;
  const uint64_t n = ++refused_;
  const auto now = std::chrono::steady_clock::now();
  if (refusalLogged_ && now - *refusalLogged_ < REFUSAL_LOG) return;
  refusalLogged_ = now;
  log("кабель: сообщение телефону не ушло (" + std::to_string(bytes.size()) +
      " байт), всего не ушло: " + std::to_string(n));
}

size_t Usb::held() const {
  const MidiRef dest = dest_.load();
  return dest && client_ ? client_->queued(out_, dest) : 0;
}

size_t Usb::backlog() {
  const size_t bytes = held();
  if (bytes >= LIST_WINDOW && !watchingRoom_) watchRoom();
  return bytes;
}

void Usb::watchRoom() {
  watchingRoom_ = true;
  std::weak_ptr<Usb> weak = weak_from_this();
  Queue::main().asyncAfter(ROOM_POLL, [weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->held() >= LIST_WINDOW) return self->watchRoom();
    self->watchingRoom_ = false;
    self->onRoom();
  });
}

void Usb::receive(std::span<const uint32_t> words) {
  rx_.feed(words, [this](Bytes message) { onSysex(message); });
}

}  // namespace marovek

#include <cstdlib>
#include <utility>

#include "platform/Queue.h"
#include "platform/TimerSource.h"
#include "tools/core/Core.h"
#include "tools/core/HistoryRoutes.h"
#include "tools/core/Wifi.h"
#include "tools/core/host/SeratoHost.h"
#include "tools/core/nav/Lib.h"
#include "tools/core/phone/SeqState.h"
#include "tools/core/phone/Usb.h"
#include "tools/core/process/HttpServer.h"
#include "tools/core/sensing/EqWatch.h"
#include "tools/core/sensing/JogWatch.h"
#include "tools/core/sensing/TimecodeWatch.h"

namespace marovek {

namespace {

void wireEq(Core& core);

// The phone on the cable: its messages in, and the phone output's way out to it. The MIDI
// server may be slow to answer or not answer at all: the cable's client is opened off the main
// queue, and the MIDI features (EQ knobs, jog wheels) join once the server has answered it.
void wireUsb(Core& core) {
  std::weak_ptr<Core> weak = core.weak_from_this();
  auto& usb = core.usb;
  usb = Usb::opening([weak] {
    auto self = weak.lock();
    if (!self) return;
    wireEq(*self);
    if (self->jogWatch) self->jogWatch->start();
  });
  usb->log = [weak](std::string_view line) {
    if (auto self = weak.lock()) self->log(line);
  };
  usb->onSysex = [weak](const Usb::Bytes& bytes) {
    auto self = weak.lock();
    if (!self) return;
    if (bytes.size() > 4 && bytes[3] == PhoneMessage::waveRequest && bytes[4] < DECKS)
      self->phone->sendWaveform(bytes[4]);
    else
      self->phoneCommand(bytes, "usb");
  };
  // The navigator hears of the cable phone's going and coming as of a Wi-Fi phone's: gone, it is
  // no library client any more, so that the library it opens when back comes whole. A phone
  // adopted was gone before, even when its going fell between two looks.
  usb->onConnect = [weak] {
    auto self = weak.lock();
    if (!self) return;
    for (int d = 0; d < DECKS; ++d) self->phone->dirty(d);
    if (self->lib) self->lib->phoneGone("usb");
  };
  auto watch = TimerSource::make(Queue::main(), [weak, was = false]() mutable {
    auto self = weak.lock();
    if (!self || !self->usb) return;
    const bool is = self->usb->connected();
    if (was && !is && self->lib) self->lib->phoneGone("usb");
    was = is;
  });
  watch->schedule(Usb::POLL, Usb::POLL);
  watch->resume();
  core.timers.push_back(std::move(watch));
  usb->onRoom = [weak] {
    if (auto self = weak.lock(); self && self->phone->onBulkRoom) self->phone->onBulkRoom();
  };
  std::weak_ptr<Usb> cable = usb;
  core.usbSend = [cable](const std::string& bytes) {
    if (auto u = cable.lock())
      u->send({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  };
  core.phone->reachable = [weak, cable] {
    if (auto u = cable.lock(); u && u->connected()) return true;
    if (auto self = weak.lock(); self && self->wifi && self->wifi->connected()) return true;
    return std::getenv("DUMP") != nullptr;
  };
}

// The mixer's EQ knobs: each deck whose values move is sent to the phones again.
void wireEq(Core& core) {
  std::weak_ptr<Core> weak = core.weak_from_this();
  auto eq = EqWatch::make();
  eq->log = [weak](std::string_view line) {
    if (auto self = weak.lock()) self->log(line);
  };
  eq->onChange = [weak](int deck) {
    if (auto self = weak.lock(); self && deck < DECKS) self->phone->dirty(deck);
  };
  eq->start();
  core.eqWatch = std::move(eq);
}

// The jog wheels and the timecode vinyl: both stream platter positions to the phones, the jog
// follower leaving alone the decks the vinyl drives. Serato's named audio input opens the
// timecode input. The phone output outlives both, so they hold it without owning it. The jog
// follower starts with the MIDI side (wireUsb).
void wireJogAndTimecode(Core& core) {
  PhoneOut* out = core.phone.get();
  auto send = [out](const std::vector<uint8_t>& bytes) { out->sysex(bytes); };
  auto jog = JogWatch::forCore(send);
  jog->log = core.log;
  core.jogWatch = jog;
  auto dvs = TimecodeWatch::make();
  dvs->log = core.log;
  dvs->sink = send;
  core.dvs = dvs;
  std::weak_ptr<TimecodeWatch> vinyl = dvs;
  jog->external = [vinyl](int deck) {
    auto w = vinyl.lock();
    return w && w->streaming(deck);
  };
  core.onSeratoInput = [vinyl](const std::string& name) {
    if (auto w = vinyl.lock()) w->start(name);
  };
}

// The Wi-Fi children: their phones' traffic in, the Bridge's reports to the core.
void wireWifi(Core& core) {
  std::weak_ptr<Core> weak = core.weak_from_this();
  auto wifi = std::make_shared<Wifi>();
  wifi->log = [weak](std::string_view line) {
    if (auto self = weak.lock()) self->log(line);
  };
  wifi->onWaveformRequest = [weak](int deck) {
    if (auto self = weak.lock(); self && deck >= 0 && deck < DECKS) self->phone->sendWaveform(deck);
  };
  wifi->onPhoneConnected = [weak] {
    auto self = weak.lock();
    if (!self) return;
    for (int d = 0; d < DECKS; ++d) {
      self->phone->dirty(d);
      self->phone->sendWaveform(d);
    }
    self->sampler->send();
    self->seq->seqBroadcast(true);
  };
  wifi->onCommand = [weak](const std::string& bytes, const std::string& from) {
    if (auto self = weak.lock())
      self->phoneCommand({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, from);
  };
  wifi->onBridge = [weak](const JS& msg) {
    if (auto self = weak.lock()) self->bridgeMessage(msg);
  };
  wifi->onPhoneGone = [weak](const std::string& id) {
    if (auto self = weak.lock(); self && self->lib) self->lib->phoneGone(id);
  };
  wifi->onBulkRoom = [weak] {
    if (auto self = weak.lock(); self && self->phone->onBulkRoom) self->phone->onBulkRoom();
  };
  core.wifi = std::move(wifi);
}

// Every phone message goes to the cable first, then to the Wi-Fi phones.
void wireOutputs(Core& core) {
  std::weak_ptr<Usb> cable = core.usb;
  std::weak_ptr<Wifi> air = core.wifi;
  core.phone->setOutputs({[cable](std::span<const uint8_t> bytes) {
                            if (auto u = cable.lock()) u->send(bytes);
                          },
                          [air](std::span<const uint8_t> bytes) {
                            if (auto w = air.lock()) w->sendSysex(bytes);
                          }},
                         {[cable](std::span<const uint8_t> bytes, const BulkTo& to) {
                            if (!to.reaches(PacedLanes::CABLE)) return;
                            if (auto u = cable.lock()) u->send(bytes);
                          },
                          [air](std::span<const uint8_t> bytes, const BulkTo& to) {
                            if (auto w = air.lock())
                              w->sendBulk(bytes, to.without(PacedLanes::CABLE));
                          }});
  // Long lists go to each Wi-Fi phone as fast as it takes them, and down the cable as fast as
  // the cable carries them: a window of its own, behind what waits to go down it.
  core.phone->bulkLanes = [air, cable] {
    auto w = air.lock();
    auto lanes = w ? w->bulkPhones() : std::vector<PacedLanes::Phone>{};
    if (auto u = cable.lock(); u && u->connected())
      lanes.push_back({PacedLanes::CABLE, u->backlog(), Usb::LIST_WINDOW, Usb::LIST_WINDOW});
    return lanes;
  };
}

}  // namespace

// Turns the bare core into the running service; once, after the Serato server opened. The
// Bridge must exist before it is handed the controller set-up, and the phone outputs before
// anything can reach a phone.
void Core::startIO() {
  ctl->roles = Controllers::load("controllers.json", log);
  ctl->maps = Controllers::load("controller-maps.json", log);

  std::weak_ptr<Core> weak = weak_from_this();
  fourDeckHw = [weak] {
    auto self = weak.lock();
    return self && (self->numDecks >= 4 || self->ctl->any(Controllers::FOUR_DECK_HW()));
  };
  fxOnHardware = [weak] {
    auto self = weak.lock();
    return self && self->ctl->any(Controllers::FX_HW());
  };
  hwMixer = [weak] {
    auto self = weak.lock();
    return self && self->ctl->any(Controllers::HW_MIXER());
  };

  startHwPoll();

  wireUsb(*this);
  wireJogAndTimecode(*this);
  wireWifi(*this);
  wireOutputs(*this);
  seq->start();

  startHost();
  wifi->start();
  usb->start();
  wifi->toBridge({{"roles", ctl->roles}, {"maps", ctl->maps}});
  if (!seq->fresh) seq->bankPlay();
}

void Core::startHost() {
  host = std::make_shared<SeratoHost>(*this);
  installHost();
  host->start();
  lib = std::make_shared<Lib>(*this);
  lib->start();
  startHttp();
  timers.push_back(HistoryRoutes::startTick(*this));
  startCableCheck();
}

void Core::startHttp() {
  auto server = HttpServer::make();
  std::weak_ptr<Core> weak = weak_from_this();
  server->log = [weak](std::string_view line) {
    if (auto self = weak.lock()) self->log(line);
  };
  server->handle = [weak](HttpReq req, HttpReply reply) {
    auto self = weak.lock();
    if (!self) return reply(404, std::nullopt);
    if (fromBrowser(req)) return reply(403, std::nullopt);
    self->route(req, std::move(reply));
  };
  server->start(HttpServer::PORT);
  http = std::move(server);
}

}  // namespace marovek

// The host watch's place in the core: its answers for the controllers, the cable check and
// the device and mapping routes.
#include <algorithm>
#include <chrono>

#include "platform/Clock.h"
#include "platform/Queue.h"
#include "platform/TimerSource.h"
#include "platform/UsbDevices.h"
#include "tools/core/Core.h"
#include "tools/core/Wifi.h"
#include "tools/core/host/SeratoHost.h"
#include "tools/core/phone/Usb.h"

namespace marovek {

void Core::installHost() {
  std::weak_ptr<SeratoHost> weak = host;
  ctl->isPrimary = [weak](const std::string& name) {
    auto h = weak.lock();
    return h && h->isPrimary(name);
  };
  ctl->seratoListens = [weak] {
    auto h = weak.lock();
    return h ? h->seratoListens() : std::vector<int>{};
  };
}

void Core::startCableCheck() {
  struct State {
    int tries = 0;
    double last = 0;
  };
  auto state = std::make_shared<State>();
  std::weak_ptr<Core> weak = weak_from_this();
  auto timer = TimerSource::make(Queue::main(), [weak, state] {
    if (auto self = weak.lock()) self->cableCheck(state->tries, state->last);
  });
  timer->schedule(std::chrono::seconds(4), std::chrono::seconds(4));
  timer->resume();
  timers.push_back(std::move(timer));
}

void Core::cableCheck(int& tries, double& last) {
  if (usb && usb->connected()) {
    tries = 0;
    cableSeen = true;
    return;
  }
  // A few short sysfs reads, cheap enough for the main queue.
  auto devices = UsbDevices::list(usbRoot);
  cableSeen = std::any_of(devices.begin(), devices.end(),
                          [](const UsbDevices::Device& d) { return d.name == "iPhone"; });
  if (!cableSeen) {
    tries = 0;
    return;
  }
  if (tries <= 2 && nowMs() - last >= 15000) {
    ++tries;
    last = nowMs();
    log("iPhone по кабелю без MIDI — включаю в «Настройке Audio-MIDI» (попытка " +
        std::to_string(tries) + ")");
    keys("idam");
  }
}

void Core::routeDevices(Core& c, const HttpReq&, HttpReply reply) {
  reply(200, JS(JS::Object{{"devices", c.devicesJS()}}));
}

void Core::routeDeviceConnect(Core& c, const HttpReq& req, HttpReply reply) {
  // Answered once the Link has admitted the phone with its key on disk (or asked it), or said
  // why not.
  const bool waiting = c.wifi && c.wifi->connect(req.param("id"), [reply](const auto& error) {
    if (!error) return reply(200, JS(JS::Object{{"ok", true}}));
    reply(200, JS(JS::Object{{"ok", false}, {"error", *error}}));
  });
  if (!waiting) reply(200, JS(JS::Object{{"ok", false}}));
}

void Core::routeDeviceRemove(Core& c, const HttpReq& req, HttpReply reply) {
  if (!c.wifi) return reply(200, JS(JS::Object{{"ok", false}, {"error", "Wi-Fi is off"}}));
  // Answered once the Link has written the list down, or said why it could not.
  c.wifi->remove(req.param("id"), [reply](const std::optional<std::string>& error) {
    if (!error) return reply(200, JS(JS::Object{{"ok", true}}));
    reply(200, JS(JS::Object{{"ok", false}, {"error", *error}}));
  });
}

// The consent and the rewrite it allows are answered as they reached the disk: the mapping is
// rewritten only once its backup is there.
void Core::routeMappingAllow(Core& c, const HttpReq&, HttpReply reply) {
  if (auto error = c.host ? c.host->allowMapping() : std::nullopt)
    return reply(200, JS(JS::Object{{"ok", false}, {"error", *error}}));
  reply(200, JS(JS::Object{{"ok", true}}));
}

}  // namespace marovek

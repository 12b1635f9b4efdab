/*
 * Starts the link program and wires its parts together. The machine id and trusted devices are
 * loaded first, then the port is bound, and after that the accept source, sweeper, notifier, name
 * lookup, mDNS announcement and core channel are attached to one Link. Their callbacks go to the
 * main queue, which starts running last, so handlers set along the way are in place before events
 * arrive. The end of the core's channel and SIGTERM both lead to the same orderly exit.
 */
#include "link/LinkMain.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "link/Link.h"
#include "link/MachineId.h"
#include "link/Notifier.h"
#include "link/Text.h"
#include "platform/FdSource.h"
#include "platform/Queue.h"
#include "platform/SignalSource.h"
#include "platform/Socket.h"
#include "platform/TimerSource.h"
#include "platform/dnssd/DnsServiceLookup.h"
#include "platform/dnssd/DnsServiceRegistration.h"
#include "shared/AtomicFile.h"
#include "shared/Channel.h"
#include "shared/Support.h"

namespace marovek::link {

namespace {

std::shared_ptr<DnsServiceRegistration::Announcement> announcement;

// _exit runs no destructors and flushes no stdio buffers, hence the explicit flush. The
// announcement is still null if the exit comes before it was made.
[[noreturn]] void stop() {
  // The daemon withdraws what an ended program announced: a daemon that does not answer
  // holds the exit no longer than this.
  if (announcement) announcement->end(std::chrono::milliseconds(1000));
  std::fflush(stdout);
  ::_exit(0);
}

int bindListen() {
  Socket::Listen l;
  l.host = "::";
  l.port = TCP_PORT;
  // Room for a phone's handshake behind a redialling crowd (the kernel caps it at somaxconn).
  l.backlog = 1024;
  l.reuseAddress = true;
  l.dualStack = true;
  l.nonBlocking = true;
  return Socket::listenTcp(l);
}

}  // namespace

void linkMain() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string support = Support::resolve();
  // A kill during pairing leaves the device keys' temporary behind.
  AtomicFile::removeStale(support);
  static Channel channel(Channel::envFd(), 1048576);
  std::function<void(const JS&)> toCore;
  // Left empty without an open channel, which makes Link print its log lines instead.
  if (channel.open()) toCore = [](const JS& obj) { channel.send(obj); };
  // After the channel: what is wrong with the files reaches the core's log.
  const std::string mid = MachineId::load(
      support + "/mac-id", [&toCore](std::string_view line) { Link::log(toCore, line); },
      [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); });
  static Link link(support, mid, computerName());
  // Moved only now, since the id loader's logger above refers to the local toCore; set before
  // loadTrusted() so that its log lines reach the core.
  link.toCore = std::move(toCore);
  link.loadTrusted();

  int lfd = bindListen();
  // The first bind plus 30 more, 500 ms apart: about 15 seconds before giving up.
  for (int tries = 0; lfd < 0; ++tries) {
    if (tries == 30) {
      link.log("Wi-Fi TCP: порт " + std::to_string(TCP_PORT) + " занят");
      std::fflush(stdout);
      ::_exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    lfd = bindListen();
  }

  static std::shared_ptr<FdSource> acceptSource =
      FdSource::read(lfd, Queue::main(), [lfd] { link.onAccept(lfd); });
  // Out of descriptors, a pending connection stays in the backlog and would wake the source again
  // at once. Each suspend is matched by one resume a second later.
  link.pauseAccept = [] {
    acceptSource->suspend();
    Queue::main().asyncAfter(std::chrono::seconds(1), [] { acceptSource->resume(); });
  };
  acceptSource->resume();

  // Strangers that never say hello (or never answer their challenge) are closed.
  static auto sweeper = TimerSource::make(Queue::main(), [] { link.sweep(); });
  sweeper->schedule(std::chrono::seconds(1), std::chrono::seconds(1));
  sweeper->resume();

  static Notifier notifier;
  link.notify = [](const std::string& subtitle, const std::string& text) {
    return notifier.show(subtitle, text);
  };
  link.systemName = [](const std::string& address, const std::vector<std::string>& skip,
                       Link::NameDone done) {
    DnsServiceLookup::Options o;
    o.type = "_companion-link._tcp";
    o.skip = skip;
    const std::string target = normIp(address);
    // A colon occurs in IPv6 text but not in dotted IPv4. Both sides of the match below go through
    // normIp, so they compare in the same form.
    o.family = target.find(':') == std::string::npos ? DnsServiceLookup::Family::V4
                                                     : DnsServiceLookup::Family::V6;
    return DnsServiceLookup::start(
        Queue::main(), std::move(o), [target](const std::string& a) { return normIp(a) == target; },
        [done = std::move(done)](DnsServiceLookup::Result r) {
          done({std::move(r.name), std::move(r.others)});
        });
  };

  DnsServiceRegistration::Service service;
  service.name = serviceName(link.MAC_NAME);
  service.type = "_marovek._tcp";
  service.domain = "local";
  service.port = TCP_PORT;
  service.txt = DnsServiceRegistration::txtRecord({"udp=47400"});
  announcement = DnsServiceRegistration::announce(service, Queue::main(), [](int32_t error) {
    link.log("Bonjour: ошибка " + std::to_string(error));
  });

  channel.onMessage = [](const JS& obj) { link.onMessage(obj); };
  channel.onEnd = [] { stop(); };
  channel.start(Queue::main());

  // Delivered on the main queue rather than in a signal handler, where stop() could not safely
  // call fflush.
  static auto sigSrc = SignalSource::make(SIGTERM, Queue::main(), [] { stop(); });
  if (sigSrc) sigSrc->resume();

  link.pushState();
  Queue::runMain();
}

}  // namespace marovek::link

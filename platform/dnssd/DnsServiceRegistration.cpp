#include "platform/dnssd/DnsServiceRegistration.h"

#include <arpa/inet.h>
#include <dns_sd.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <mutex>

#include "platform/FdSource.h"
#include "platform/Queue.h"
#include "platform/dnssd/DaemonQueue.h"

namespace marovek {

struct DnsServiceRegistration::State {
  DNSServiceRef ref = nullptr;
  std::shared_ptr<FdSource> source;

  int32_t process() { return ref ? DNSServiceProcessResult(ref) : kDNSServiceErr_BadReference; }

  void close() {
    // The watch ends before the socket closes, so it never sees a closed or reused descriptor.
    // The source itself is kept: this may run inside its handler.
    if (source) source->cancel();
    if (ref) {
      DNSServiceRefDeallocate(ref);
      ref = nullptr;
    }
  }

  std::string asked;
  Callback onResult;
};

namespace {

void setNoWarn() {
  // The compatibility library prints a warning on first use unless told not to.
  static std::once_flag once;
  std::call_once(once, [] { setenv("AVAHI_COMPAT_NOWARN", "1", 0); });
}

}  // namespace

static void DNSSD_API onRegister(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error,
                                 const char* name, const char*, const char*, void* context) {
  auto* s = static_cast<DnsServiceRegistration::State*>(context);
  DnsServiceRegistration::Result r;
  r.error = error;
  r.name = error == kDNSServiceErr_NoError && name ? name : s->asked;
  // Avahi does not keep a renamed announcement the way Bonjour does: a collision arrives as an
  // error, and a name other than the one asked for is reported as the conflict it is.
  if (error == kDNSServiceErr_NoError && r.name != s->asked) {
    r.error = kDNSServiceErr_NameConflict;
    r.name = s->asked;
  }
  if (s->onResult) s->onResult(r);
}

DnsServiceRegistration::~DnsServiceRegistration() { withdraw(); }

std::unique_ptr<DnsServiceRegistration> DnsServiceRegistration::create(const Service& service,
                                                                       Callback onResult,
                                                                       int32_t* error) {
  setNoWarn();
  std::unique_ptr<DnsServiceRegistration> reg(new DnsServiceRegistration());
  reg->state_ = std::make_unique<State>();
  reg->state_->asked = service.name;
  reg->state_->onResult = std::move(onResult);
  int32_t err = kDNSServiceErr_BadParam;
  if (service.txt.size() <= 0xFFFF) {
    err = DNSServiceRegister(&reg->state_->ref, 0, 0, service.name.c_str(), service.type.c_str(),
                             service.domain.empty() ? nullptr : service.domain.c_str(), nullptr,
                             htons(service.port), static_cast<uint16_t>(service.txt.size()),
                             service.txt.empty() ? nullptr : service.txt.data(), onRegister,
                             reg->state_.get());
  }
  if (error) *error = err;
  if (err != kDNSServiceErr_NoError) {
    reg->state_->ref = nullptr;
    return nullptr;
  }
  return reg;
}

int DnsServiceRegistration::fd() const {
  return state_ && state_->ref ? DNSServiceRefSockFD(state_->ref) : -1;
}

int32_t DnsServiceRegistration::process() {
  return state_ ? state_->process() : kDNSServiceErr_BadReference;
}

void DnsServiceRegistration::serveOn(Queue& queue) {
  if (!state_ || !state_->ref || state_->source) return;
  State* s = state_.get();
  state_->source = FdSource::read(DNSServiceRefSockFD(s->ref), queue, [s] {
    // A lost daemon leaves the socket readable for ever: stop watching it.
    if (s->process() != kDNSServiceErr_NoError) s->source->cancel();
  });
  state_->source->resume();
}

void DnsServiceRegistration::withdraw() {
  if (state_) state_->close();
}

// On the daemon's queue only, but for `ended`, which the caller sets.
struct DnsServiceRegistration::Announcement::Held {
  std::atomic<bool> ended{false};
  std::unique_ptr<DnsServiceRegistration> reg;
};

std::shared_ptr<DnsServiceRegistration::Announcement> DnsServiceRegistration::announce(
    const Service& service, Queue& queue, std::function<void(int32_t)> failed) {
  auto a = std::make_shared<Announcement>();
  auto held = a->held_ = std::make_shared<Announcement::Held>();
  Queue& daemon = dnssd::daemonQueue();
  daemon.async([held, service, &queue, &daemon, failed = std::move(failed)] {
    if (held->ended) return;
    int32_t error = NO_ERROR;
    held->reg = create(service, nullptr, &error);
    if (held->reg) {
      if (held->ended) return held->reg.reset();  // ended while the daemon was asked
      held->reg->serveOn(daemon);
    } else if (failed) {
      queue.async([held, failed, error] {
        if (!held->ended) failed(error);
      });
    }
  });
  return a;
}

DnsServiceRegistration::Announcement::~Announcement() { end(); }

bool DnsServiceRegistration::Announcement::end(std::chrono::milliseconds wait) {
  if (!held_) return true;
  auto held = std::move(held_);
  held->ended = true;
  auto told = std::make_shared<std::promise<void>>();
  auto future = told->get_future();
  dnssd::daemonQueue().async([held, told] {
    held->reg.reset();
    told->set_value();
  });
  return future.wait_for(wait) == std::future_status::ready;
}

std::string DnsServiceRegistration::txtRecord(std::initializer_list<std::string_view> entries) {
  std::string out;
  for (std::string_view e : entries) {
    if (e.size() > 255) e = e.substr(0, 255);
    out.push_back(static_cast<char>(e.size()));
    out.append(e);
  }
  return out;
}

}  // namespace marovek

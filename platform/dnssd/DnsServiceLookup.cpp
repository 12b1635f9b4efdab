#include "platform/dnssd/DnsServiceLookup.h"

#include <arpa/inet.h>
#include <dns_sd.h>
#include <stdlib.h>

#include <memory>
#include <vector>

#include "platform/FdSource.h"
#include "platform/Queue.h"

namespace marovek {

namespace {

// One operation with the daemon and the watch of its socket.
struct Op {
  DNSServiceRef ref = nullptr;
  std::shared_ptr<FdSource> source;

  void watch(Queue& queue) {
    if (!ref) return;
    DNSServiceRef r = ref;
    source = FdSource::read(DNSServiceRefSockFD(r), queue, [this] {
      // A lost daemon leaves the socket readable for ever: stop watching it.
      if (ref && DNSServiceProcessResult(ref) != kDNSServiceErr_NoError && source)
        source->cancel();
    });
    source->resume();
  }
  void close() {
    // The watch ends before the socket closes, so it never sees a closed or reused descriptor.
    if (source) source->cancel();
    if (ref) DNSServiceRefDeallocate(ref);
    ref = nullptr;
  }
};

struct Lookup;

struct Candidate {
  Lookup* lookup = nullptr;
  size_t index = 0;
  std::string name;
  std::string host;
  Op resolve, queryA, queryAAAA;
  bool done = false;
  bool matched = false;
};

struct Lookup : std::enable_shared_from_this<Lookup> {
  Queue* queue = nullptr;
  DnsServiceLookup::Options options;
  DnsServiceLookup::Match match;
  DnsServiceLookup::Done done;
  Op browse;
  std::vector<std::string> names;
  std::vector<std::unique_ptr<Candidate>> candidates;
  size_t pending = 0;
  bool finished = false;

  void later(std::chrono::milliseconds delay, std::function<void(Lookup&)> fn) {
    auto self = shared_from_this();
    queue->asyncAfter(delay, [self, fn] {
      if (!self->finished) fn(*self);
    });
  }
  void soon(std::function<void(Lookup&)> fn) {
    auto self = shared_from_this();
    queue->async([self, fn] {
      if (!self->finished) fn(*self);
    });
  }

  void browsed();
  void resolved(Candidate& c);
  void address(Candidate& c, const std::string& text);
  void end(Candidate& c);
  void finish();
};

void DNSSD_API onBrowse(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType err,
                        const char* name, const char*, const char*, void* ctx) {
  auto* l = static_cast<Lookup*>(ctx);
  if (err != kDNSServiceErr_NoError || !(flags & kDNSServiceFlagsAdd) || !name || !*name) return;
  for (const auto& n : l->names)
    if (n == name) return;
  l->names.emplace_back(name);
}

void DNSSD_API onResolve(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType err,
                         const char*, const char* host, uint16_t, uint16_t, const unsigned char*,
                         void* ctx) {
  auto* c = static_cast<Candidate*>(ctx);
  if (err != kDNSServiceErr_NoError || !host || !*host || !c->host.empty() || c->done) return;
  std::string h = host;
  if (h.back() == '.') h.pop_back();
  c->host = h.empty() ? std::string(host) : h;
  c->lookup->soon([c](Lookup& l) { l.resolved(*c); });
}

void DNSSD_API onRecord(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType err,
                        const char*, uint16_t type, uint16_t, uint16_t len, const void* data,
                        uint32_t, void* ctx) {
  auto* c = static_cast<Candidate*>(ctx);
  if (err != kDNSServiceErr_NoError || !(flags & kDNSServiceFlagsAdd) || c->done) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (type == kDNSServiceType_A && len == 4) {
    inet_ntop(AF_INET, data, text, sizeof text);
  } else if (type == kDNSServiceType_AAAA && len == 16) {
    inet_ntop(AF_INET6, data, text, sizeof text);
  } else {
    return;
  }
  std::string a = text;
  c->lookup->soon([c, a](Lookup& l) { l.address(*c, a); });
}

void Lookup::browsed() {
  browse.close();
  size_t n = names.size() < options.candidates ? names.size() : options.candidates;
  if (n == 0) return finish();
  for (size_t i = 0; i < n; ++i) {
    auto c = std::make_unique<Candidate>();
    c->lookup = this;
    c->index = i;
    c->name = names[i];
    candidates.push_back(std::move(c));
  }
  pending = n;
  for (auto& cp : candidates) {
    Candidate* c = cp.get();
    DNSServiceErrorType err =
        DNSServiceResolve(&c->resolve.ref, 0, 0, c->name.c_str(), options.type.c_str(),
                          options.domain.c_str(), onResolve, c);
    if (err != kDNSServiceErr_NoError) {
      c->resolve.ref = nullptr;
      end(*c);
      if (finished) return;
      continue;
    }
    c->resolve.watch(*queue);
    later(options.resolve, [c](Lookup& l) {
      if (c->host.empty() && !c->done) l.end(*c);
    });
  }
}

void Lookup::resolved(Candidate& c) {
  if (c.done) return;
  c.resolve.close();
  Candidate* cp = &c;
  auto ask = [&](Op& op, uint16_t type) {
    if (DNSServiceQueryRecord(&op.ref, 0, 0, c.host.c_str(), type, kDNSServiceClass_IN,
                              onRecord, cp) != kDNSServiceErr_NoError) {
      op.ref = nullptr;
      return false;
    }
    op.watch(*queue);
    return true;
  };
  bool a = ask(c.queryA, kDNSServiceType_A);
  bool aaaa = ask(c.queryAAAA, kDNSServiceType_AAAA);
  if (!a && !aaaa) return end(c);
  later(options.query, [cp](Lookup& l) { l.end(*cp); });
}

void Lookup::address(Candidate& c, const std::string& text) {
  if (c.done || !match || !match(text)) return;
  c.matched = true;
  end(c);
}

void Lookup::end(Candidate& c) {
  if (c.done) return;
  c.done = true;
  c.resolve.close();
  c.queryA.close();
  c.queryAAAA.close();
  if (--pending == 0) finish();
}

void Lookup::finish() {
  if (finished) return;
  finished = true;
  browse.close();
  std::optional<std::string> name;
  for (auto& c : candidates) {
    c->resolve.close();
    c->queryA.close();
    c->queryAAAA.close();
    if (c->matched && !name) name = c->name;  // the first in browse order wins
  }
  auto cb = std::move(done);
  // Lets go of the sources' handlers, which point into this lookup, on a later turn.
  auto self = shared_from_this();
  queue->async([self] { self->candidates.clear(); });
  if (cb) cb(std::move(name));
}

}  // namespace

DnsServiceLookup::Cancel DnsServiceLookup::start(Queue& queue, Options options, Match match,
                                                 Done done) {
  setenv("AVAHI_COMPAT_NOWARN", "1", 0);
  auto l = std::make_shared<Lookup>();
  l->queue = &queue;
  l->options = std::move(options);
  l->match = std::move(match);
  l->done = std::move(done);
  if (DNSServiceBrowse(&l->browse.ref, 0, 0, l->options.type.c_str(), l->options.domain.c_str(),
                       onBrowse, l.get()) != kDNSServiceErr_NoError) {
    l->browse.ref = nullptr;
    // Answer on a later turn, as a lookup with a daemon would.
    queue.async([l] { l->finish(); });
  } else {
    l->browse.watch(queue);
    l->later(l->options.browse, [](Lookup& self) { self.browsed(); });
  }
  return [weak = std::weak_ptr<Lookup>(l)] {
    if (auto self = weak.lock()) {
      self->done = nullptr;
      self->finish();
    }
  };
}

}  // namespace marovek

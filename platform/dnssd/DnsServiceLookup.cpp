#include "platform/dnssd/DnsServiceLookup.h"

#include <arpa/inet.h>
#include <dns_sd.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/FdSource.h"
#include "platform/Queue.h"
#include "platform/dnssd/DaemonQueue.h"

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

// A lookup's side on the daemon's queue: everything below runs there.
struct Lookup : std::enable_shared_from_this<Lookup> {
  Queue* queue = nullptr;
  // Set on the caller's queue by a cancel or the whole time limit: a lookup not begun yet never
  // calls the daemon, one under way ends at its next turn.
  std::atomic<bool> cancelled{false};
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
    queue->asyncAfter(delay, [self, fn] { self->step(fn); });
  }
  void soon(std::function<void(Lookup&)> fn) {
    auto self = shared_from_this();
    queue->async([self, fn] { self->step(fn); });
  }
  void step(const std::function<void(Lookup&)>& fn) {
    if (finished) return;
    if (cancelled) return finish();
    fn(*this);
  }

  void begin();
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

void Lookup::begin() {
  if (cancelled) return finish();
  if (DNSServiceBrowse(&browse.ref, 0, 0, options.type.c_str(), options.domain.c_str(), onBrowse,
                       this) != kDNSServiceErr_NoError) {
    browse.ref = nullptr;
    return finish();
  }
  browse.watch(*queue);
  later(options.browse, [](Lookup& self) { self.browsed(); });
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
  // The caller's side, on its queue: the answer goes once, from the lookup or from the whole
  // time limit, whichever comes first, and never after a cancel.
  struct Answer {
    Done done;
    std::shared_ptr<Lookup> lookup;
    void give(std::optional<std::string> name) {
      if (!done) return;
      auto cb = std::move(done);
      done = nullptr;
      end();
      cb(std::move(name));
    }
    void end() {
      done = nullptr;
      if (!lookup) return;
      lookup->cancelled = true;
      // Its daemon operations end at its next turn on the daemon's queue, or now if it waits.
      dnssd::daemonQueue().async([l = std::move(lookup)] {
        if (!l->finished) l->finish();
      });
      lookup = nullptr;
    }
  };
  auto answer = std::make_shared<Answer>();
  answer->done = std::move(done);
  // A daemon that never completes a call holds its queue for good (D-Bus waits without a limit
  // for a bus that never authenticates): beyond a few lookups waiting there, a new one answers
  // none at once rather than adding to the pile.
  static std::atomic<int> waiting{0};
  if (waiting >= MAX_WAITING) {
    queue.async([answer] { answer->give(std::nullopt); });
    return [weak = std::weak_ptr<Answer>(answer)] {
      if (auto a = weak.lock()) a->end();
    };
  }
  ++waiting;
  auto l = std::make_shared<Lookup>();
  answer->lookup = l;
  l->queue = &dnssd::daemonQueue();
  l->match = std::move(match);
  l->done = [weak = std::weak_ptr<Answer>(answer), &queue](std::optional<std::string> name) {
    queue.async([weak, name = std::move(name)] {
      if (auto a = weak.lock()) a->give(name);
    });
  };
  const auto limit = options.browse + options.resolve + options.query + SLACK;
  l->options = std::move(options);
  l->queue->async([l] {
    --waiting;
    l->begin();
  });
  queue.asyncAfter(limit, [answer] { answer->give(std::nullopt); });
  return [weak = std::weak_ptr<Answer>(answer)] {
    if (auto a = weak.lock()) a->end();
  };
}

}  // namespace marovek

#include "platform/dnssd/DnsServiceLookup.h"

#include <arpa/inet.h>
#include <dns_sd.h>
#include <poll.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/Clock.h"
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
    source = FdSource::read(DNSServiceRefSockFD(ref), queue, [this] { read(); });
    source->resume();
  }
  // Reads what the daemon has sent, running the callbacks; never waits for more.
  bool read() {
    if (!ref || !ready(0)) return false;
    // A lost daemon leaves the socket readable for ever: stop watching it.
    if (DNSServiceProcessResult(ref) != kDNSServiceErr_NoError) {
      if (source) source->cancel();
      return false;
    }
    return true;
  }
  bool ready(int waitMs) const {
    pollfd p{DNSServiceRefSockFD(ref), POLLIN, 0};
    return ::poll(&p, 1, waitMs) == 1;
  }
  // At a step's end: an answer that came in time may still wait behind the queue's other work
  // (each new call to the daemon holds the queue for round trips), and counts. The library
  // hands over what it read in turns (the message itself comes the turn after its bytes), each
  // a moment after the last was taken.
  void drain() {
    for (int i = 0; i < 8 && source && read(); ++i)
      if (!ready(5)) break;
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
  enum class Stage { Waiting, Resolving, Asking, Done };
  Lookup* lookup = nullptr;
  size_t index = 0;
  std::string name;
  std::string host;
  Op resolve, queryA, queryAAAA;
  std::vector<std::string> addresses;  // come, not yet matched
  Stage stage = Stage::Waiting;
  bool answered = false;  // some address came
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
  bool finished = false;
  double deadlineMs = 0;  // hrMs() at which it answers with what it has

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
  void open(size_t i);
  void resolveEnds(Candidate& c);
  void resolved(Candidate& c);
  void check(Candidate& c);
  void askEnds(Candidate& c);
  void end(Candidate& c);
  void settle();
  void finish();
};

void DNSSD_API onBrowse(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType err,
                        const char* name, const char*, const char*, void* ctx) {
  auto* l = static_cast<Lookup*>(ctx);
  if (err != kDNSServiceErr_NoError || !(flags & kDNSServiceFlagsAdd) || !name || !*name) return;
  for (const auto& n : l->names)
    if (n == name) return;
  for (const auto& n : l->options.skip)
    if (n == name) return;
  l->names.emplace_back(name);
}

// The callbacks below run inside DNSServiceProcessResult, where their operation must stay: the
// steps they lead to run on a later turn.
void DNSSD_API onResolve(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType err,
                         const char*, const char* host, uint16_t, uint16_t, const unsigned char*,
                         void* ctx) {
  auto* c = static_cast<Candidate*>(ctx);
  if (err != kDNSServiceErr_NoError || !host || !*host || !c->host.empty() ||
      c->stage != Candidate::Stage::Resolving)
    return;
  std::string h = host;
  if (h.back() == '.') h.pop_back();
  c->host = h.empty() ? std::string(host) : h;
  c->lookup->soon([c](Lookup& l) { l.resolved(*c); });
}

void DNSSD_API onRecord(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType err,
                        const char*, uint16_t type, uint16_t, uint16_t len, const void* data,
                        uint32_t, void* ctx) {
  auto* c = static_cast<Candidate*>(ctx);
  if (err != kDNSServiceErr_NoError || !(flags & kDNSServiceFlagsAdd) ||
      c->stage != Candidate::Stage::Asking)
    return;
  char text[INET6_ADDRSTRLEN] = {};
  if (type == kDNSServiceType_A && len == 4) {
    inet_ntop(AF_INET, data, text, sizeof text);
  } else if (type == kDNSServiceType_AAAA && len == 16) {
    inet_ntop(AF_INET6, data, text, sizeof text);
  } else {
    return;
  }
  c->answered = true;
  c->addresses.emplace_back(text);
  if (c->addresses.size() == 1) c->lookup->soon([c](Lookup& l) { l.check(*c); });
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
  // Calls to a busy daemon can outlast the steps' limits: the answer then holds what came in
  // time (the others found too), rather than nothing at the caller's limit.
  const double left = deadlineMs - hrMs();
  later(std::chrono::milliseconds(left > 0 ? static_cast<int64_t>(left) : 0),
        [](Lookup& self) { self.finish(); });
}

void Lookup::browsed() {
  browse.drain();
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
  open(0);
}

// Resolves the candidates in browse order, one call to the daemon per turn of the queue: the
// answers that came meanwhile are read between the calls, not after all of them.
void Lookup::open(size_t i) {
  Candidate* c = candidates[i].get();
  c->stage = Candidate::Stage::Resolving;
  if (DNSServiceResolve(&c->resolve.ref, 0, 0, c->name.c_str(), options.type.c_str(),
                        options.domain.c_str(), onResolve, c) != kDNSServiceErr_NoError) {
    c->resolve.ref = nullptr;
    end(*c);
  } else {
    c->resolve.watch(*queue);
    later(options.resolve, [c](Lookup& l) { l.resolveEnds(*c); });
  }
  if (!finished && i + 1 < candidates.size()) soon([i](Lookup& l) { l.open(i + 1); });
}

void Lookup::resolveEnds(Candidate& c) {
  if (c.stage != Candidate::Stage::Resolving) return;
  c.resolve.drain();
  if (c.host.empty()) return end(c);
  resolved(c);
}

void Lookup::resolved(Candidate& c) {
  if (c.stage != Candidate::Stage::Resolving) return;
  c.stage = Candidate::Stage::Asking;
  c.resolve.close();
  Candidate* cp = &c;
  auto ask = [&](Op& op, uint16_t type) {
    if (DNSServiceQueryRecord(&op.ref, 0, 0, c.host.c_str(), type, kDNSServiceClass_IN, onRecord,
                              cp) != kDNSServiceErr_NoError) {
      op.ref = nullptr;
      return false;
    }
    op.watch(*queue);
    return true;
  };
  using Family = DnsServiceLookup::Family;
  bool a = options.family != Family::V6 && ask(c.queryA, kDNSServiceType_A);
  bool aaaa = options.family != Family::V4 && ask(c.queryAAAA, kDNSServiceType_AAAA);
  if (!a && !aaaa) return end(c);
  later(options.query, [cp](Lookup& l) { l.askEnds(*cp); });
}

void Lookup::check(Candidate& c) {
  if (c.stage != Candidate::Stage::Asking) return;
  auto come = std::move(c.addresses);
  c.addresses.clear();
  for (const auto& a : come)
    if (match && match(a)) {
      c.matched = true;
      return end(c);
    }
}

void Lookup::askEnds(Candidate& c) {
  if (c.stage != Candidate::Stage::Asking) return;
  c.queryA.drain();
  c.queryAAAA.drain();
  check(c);
  end(c);
}

void Lookup::end(Candidate& c) {
  if (c.stage == Candidate::Stage::Done) return;
  c.stage = Candidate::Stage::Done;
  c.resolve.close();
  c.queryA.close();
  c.queryAAAA.close();
  settle();
}

// The answer is known once a candidate matched and every one before it in browse order is done
// without: the later ones cannot change it.
void Lookup::settle() {
  for (auto& c : candidates) {
    if (c->matched) return finish();
    if (c->stage != Candidate::Stage::Done) return;
  }
  finish();
}

void Lookup::finish() {
  if (finished) return;
  finished = true;
  browse.close();
  DnsServiceLookup::Result result;
  for (auto& c : candidates) {
    c->resolve.close();
    c->queryA.close();
    c->queryAAAA.close();
    if (c->matched && !result.name) result.name = c->name;  // the first in browse order wins
    if (c->stage == Candidate::Stage::Done && !c->matched && c->answered)
      result.others.push_back(c->name);
  }
  auto cb = std::move(done);
  // Lets go of the sources' handlers, which point into this lookup, on a later turn.
  auto self = shared_from_this();
  queue->async([self] { self->candidates.clear(); });
  if (cb) cb(std::move(result));
}

}  // namespace

DnsServiceLookup::Cancel DnsServiceLookup::start(Queue& queue, Options options, Match match,
                                                 Done done) {
  // The caller's side, on its queue: the answer goes once, from the lookup or from the whole
  // time limit, whichever comes first, and never after a cancel.
  struct Answer {
    Done done;
    std::shared_ptr<Lookup> lookup;
    void give(DnsServiceLookup::Result result) {
      if (!done) return;
      auto cb = std::move(done);
      done = nullptr;
      end();
      cb(std::move(result));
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
    queue.async([answer] { answer->give({}); });
    return [weak = std::weak_ptr<Answer>(answer)] {
      if (auto a = weak.lock()) a->end();
    };
  }
  ++waiting;
  auto l = std::make_shared<Lookup>();
  answer->lookup = l;
  l->queue = &dnssd::daemonQueue();
  l->match = std::move(match);
  l->done = [weak = std::weak_ptr<Answer>(answer), &queue](Result result) {
    queue.async([weak, result = std::move(result)] {
      if (auto a = weak.lock()) a->give(result);
    });
  };
  const auto limit = options.browse + options.resolve + options.query + SLACK;
  l->deadlineMs = hrMs() + static_cast<double>((limit - SLACK / 2).count());
  l->options = std::move(options);
  l->queue->async([l] {
    --waiting;
    l->begin();
  });
  queue.asyncAfter(limit, [answer] { answer->give({}); });
  return [weak = std::weak_ptr<Answer>(answer)] {
    if (auto a = weak.lock()) a->end();
  };
}

}  // namespace marovek

/*
 * Finds one named service in two steps: a browse yields the type, domain and interface of the
 * instance, and a resolve turns these into host, port and TXT entries. Both steps run on the
 * calling thread, with the callbacks fired from inside serve() and writing to structs on find()'s
 * stack. One deadline covers both, so a slow browse leaves less time to resolve.
 */
#include "tests/peers/fake_phone/LinkBrowser.h"

#include <arpa/inet.h>
#include <dns_sd.h>
#include <poll.h>

#include <algorithm>

namespace marovek::fake {

namespace {

using Clock = std::chrono::steady_clock;

// Serves one daemon connection until `done` or the deadline; false at the deadline or on an
// error of the daemon.
template <class Done>
bool serve(DNSServiceRef ref, Clock::time_point until, Done done) {
  const int fd = DNSServiceRefSockFD(ref);
  // The condition comes before the deadline, so a result that arrived in the last round still
  // counts.
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0 || fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    // Waiting at most 200 ms at a time keeps the value within an int and brings the loop back to
    // its checks.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
    if (n > 0 && DNSServiceProcessResult(ref) != kDNSServiceErr_NoError) return false;
  }
  return true;
}

struct Browse {
  std::string want;
  std::optional<std::pair<std::string, std::string>> hit;  // type, domain of the instance
  uint32_t iface = 0;
};

void DNSSD_API onBrowse(DNSServiceRef, DNSServiceFlags flags, uint32_t iface, DNSServiceErrorType err,
                        const char* name, const char* type, const char* domain, void* ctx) {
  auto* b = static_cast<Browse*>(ctx);
  // Removals lack the Add flag and are passed over; the exact name comparison picks one instance
  // among all of this type.
  if (err != kDNSServiceErr_NoError || !(flags & kDNSServiceFlagsAdd) || b->want != name) return;
  b->hit = {type, domain};
  b->iface = iface;
}

struct Resolve {
  std::optional<LinkBrowser::Found> found;
};

void DNSSD_API onResolve(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType err,
                         const char*, const char* host, uint16_t port, uint16_t txtLen,
                         const unsigned char* txt, void* ctx) {
  auto* r = static_cast<Resolve*>(ctx);
  if (err != kDNSServiceErr_NoError) return;
  LinkBrowser::Found f;
  f.host = host ? host : "";
  // DNS-SD hands the port over in network byte order.
  f.port = ntohs(port);
  for (uint16_t at = 0; at < txtLen;) {
    const uint8_t len = txt[at++];
    // Each TXT entry is a length byte and then that many bytes: 03 'a' '=' '1' gives "a=1" and
    // moves at from 0 to 4. A length that runs past the record ends the parse, keeping the entries
    // before it.
    if (at + len > txtLen) break;
    f.txt.emplace_back(reinterpret_cast<const char*>(txt + at), len);
    at = static_cast<uint16_t>(at + len);
  }
  r->found = std::move(f);
}

}  // namespace

std::optional<LinkBrowser::Found> LinkBrowser::find(const std::string& name,
                                                    std::chrono::milliseconds limit,
                                                    const std::string& type) {
  const auto until = Clock::now() + limit;
  Browse b{name, std::nullopt, 0};
  DNSServiceRef browse = nullptr;
  if (DNSServiceBrowse(&browse, 0, 0, type.c_str(), nullptr, onBrowse, &b) != kDNSServiceErr_NoError)
    return std::nullopt;
  const bool seen = serve(browse, until, [&] { return b.hit.has_value(); });
  DNSServiceRefDeallocate(browse);
  if (!seen) return std::nullopt;
  Resolve r;
  DNSServiceRef resolve = nullptr;
  // Resolving on the interface that reported the instance, with the type and domain from the
  // callback, asks about that same announcement.
  if (DNSServiceResolve(&resolve, 0, b.iface, name.c_str(), b.hit->first.c_str(), b.hit->second.c_str(),
                        onResolve, &r) != kDNSServiceErr_NoError)
    return std::nullopt;
  const bool ok = serve(resolve, until, [&] { return r.found.has_value(); });
  DNSServiceRefDeallocate(resolve);
  if (!ok) return std::nullopt;
  r.found->name = name;
  return r.found;
}

}  // namespace marovek::fake

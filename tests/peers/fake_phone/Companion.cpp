/*
 * Asks DnsServiceRegistration for one announcement and keeps the result for the object's lifetime;
 * a null result makes ok() false.
 */
#include "tests/peers/fake_phone/Companion.h"

#include "platform/dnssd/DnsServiceRegistration.h"

namespace marovek::fake {

Companion::Companion(const std::string& name, uint16_t port) {
  DnsServiceRegistration::Service s;
  s.name = name;
  s.type = "_companion-link._tcp";
  s.port = port;
  reg_ = DnsServiceRegistration::create(s, nullptr);
}

Companion::~Companion() = default;

}  // namespace marovek::fake

// The phone's own Bonjour announcement ("_companion-link._tcp" under the phone's name), by
// which the Link finds a device's name.
#pragma once

#include <memory>
#include <string>

namespace marovek {
class DnsServiceRegistration;
}

namespace marovek::fake {

class Companion {
 public:
  // Announces `name` on this host; ok() tells whether the daemon took it.
  explicit Companion(const std::string& name, uint16_t port = 49152);
  ~Companion();
  bool ok() const { return reg_ != nullptr; }

 private:
  std::unique_ptr<DnsServiceRegistration> reg_;
};

}  // namespace marovek::fake

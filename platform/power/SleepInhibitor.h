#pragma once

#include <memory>
#include <string>

namespace marovek {

// Keeps the machine from sleeping while it is held (in place of a process activity): a logind
// inhibitor lock, taken with org.freedesktop.login1.Manager.Inhibit on the system bus. The
// lock lasts as long as its descriptor is open, that is as long as this object lives.
//
//   static auto awake = SleepInhibitor::take("sleep:idle", "MAROVEK Helper", "Live MIDI …");
class SleepInhibitor {
 public:
  // Null when the bus and logind have not answered within `timeoutMs` in all (no system bus,
  // no logind, refused, a bus that is stuck).
  // `busAddress` empty: the system bus.
  static std::unique_ptr<SleepInhibitor> take(const std::string& what, const std::string& who,
                                              const std::string& why,
                                              const std::string& busAddress = "",
                                              int timeoutMs = 1000);
  ~SleepInhibitor();
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;

 private:
  explicit SleepInhibitor(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace marovek

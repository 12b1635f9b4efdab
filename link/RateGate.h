// How many pairing messages each address may send: a token bucket per address, so a flood from
// one address is dropped while a phone that pairs (a few messages) never notices the gate.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

namespace marovek::link {

class RateGate {
 public:
  // perSecond tokens come back each second, up to burst.
  RateGate(double perSecond, double burst) : rate_(perSecond), burst_(burst) {}

  // Takes one token of the address at the time nowMs (monotonic); false when none is left.
  bool take(const std::string& address, double nowMs);
  // Forgets addresses whose buckets have filled up again (nothing to remember).
  void prune(double nowMs);
  size_t size() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens;
    double at;
  };
  double rate_, burst_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace marovek::link

/*
 * Refills a bucket from the time passed when its address sends again, so no timer is needed.
 */
#include "link/RateGate.h"

#include <algorithm>

namespace marovek::link {

bool RateGate::take(const std::string& address, double nowMs) {
  auto [it, fresh] = buckets_.try_emplace(address, Bucket{burst_, nowMs});
  Bucket& b = it->second;
  // With rate 2 and burst 5, a bucket left with 1 token holds min(5, 1 + 3) = 4 after 1500 ms.
  if (!fresh) b.tokens = std::min(burst_, b.tokens + (nowMs - b.at) / 1000 * rate_);
  b.at = nowMs;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void RateGate::prune(double nowMs) {
  std::erase_if(buckets_, [&](const auto& e) {
    // A forgotten address starts again at burst, just what its full bucket would hold.
    return e.second.tokens + (nowMs - e.second.at) / 1000 * rate_ >= burst_;
  });
}

}  // namespace marovek::link

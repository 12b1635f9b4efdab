#include "tools/core/phone/PacedLanes.h"

#include <algorithm>

namespace marovek {

std::optional<PacedLanes::Step> PacedLanes::next(const std::vector<Phone>& phones, size_t end) {
  std::erase_if(at_, [&](const auto& e) {
    return std::none_of(phones.begin(), phones.end(),
                        [&](const Phone& p) { return p.id == e.first; });
  });
  for (const auto& p : phones) at_.try_emplace(p.id, front_);
  if (phones.empty()) {
    if (front_ >= end) return std::nullopt;
    return Step{front_, BulkTo{}};
  }
  // The phone furthest behind of those that may take more goes first: the others are ahead.
  std::optional<size_t> lead;
  for (const auto& p : phones) {
    const size_t at = at_[p.id];
    if (at < end && p.inFlight < p.window && (!lead || at < *lead)) lead = at;
  }
  if (!lead) return std::nullopt;
  Step step{*lead, BulkTo{*lead == front_, {}}};
  for (const auto& p : phones) {
    const bool with = at_[p.id] == *lead && p.inFlight < p.shared;
    // At the front the message goes to everyone but the phones left out; behind it only to
    // the phones that are at its place.
    if (with != step.to.all) step.to.ids.push_back(p.id);
  }
  return step;
}

void PacedLanes::sent(const Step& step) {
  auto listed = [&](const std::string& id) {
    return std::find(step.to.ids.begin(), step.to.ids.end(), id) != step.to.ids.end();
  };
  for (auto& [id, at] : at_)
    if (at == step.at && listed(id) != step.to.all) at = step.at + 1;
  if (step.to.all) front_ = step.at + 1;
}

bool PacedLanes::done(size_t end) const {
  return front_ >= end &&
         std::all_of(at_.begin(), at_.end(), [end](const auto& e) { return e.second >= end; });
}

}  // namespace marovek

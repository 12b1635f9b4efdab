/*
 * Ports and portless objects draw their numbers from one counter under one lock; only ports enter
 * the two maps.
 */
#include "platform/midi/MidiRefs.h"

namespace marovek {

MidiRefs& MidiRefs::shared() {
  static MidiRefs refs;
  return refs;
}

uint32_t MidiRefs::forPort(const std::string& fullName) {
  std::lock_guard lock(mu_);
  auto it = byName_.find(fullName);
  if (it != byName_.end()) return it->second;
  uint32_t ref = next_++;
  // Both maps are filled under the same lock hold, so portName() knows each number returned here.
  byName_.emplace(fullName, ref);
  byRef_.emplace(ref, fullName);
  return ref;
}

uint32_t MidiRefs::fresh() {
  std::lock_guard lock(mu_);
  // Entered in neither map, so portName() answers empty for it.
  return next_++;
}

std::string MidiRefs::portName(uint32_t ref) {
  std::lock_guard lock(mu_);
  auto it = byRef_.find(ref);
  return it == byRef_.end() ? std::string() : it->second;
}

}  // namespace marovek

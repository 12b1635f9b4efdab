#include "tools/core/phone/PhoneOut.h"

namespace marovek {

void PhoneOut::dirty(int deck) {
  if (deck < 0 || deck >= DECKS) return;
  std::lock_guard<std::mutex> g(mu_);
  dirty_[deck] = true;
}

bool PhoneOut::isDirty(int deck) const {
  if (deck < 0 || deck >= DECKS) return false;
  std::lock_guard<std::mutex> g(mu_);
  return dirty_[deck];
}

void PhoneOut::clean(int deck) {
  if (deck < 0 || deck >= DECKS) return;
  std::lock_guard<std::mutex> g(mu_);
  dirty_[deck] = false;
}

}  // namespace marovek

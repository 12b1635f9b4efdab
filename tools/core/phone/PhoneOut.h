#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "tools/core/serato/Deck.h"

namespace marovek {

class Core;

// The single sender towards the phones. For now it only keeps which decks are due to be
// resent; the deck-state message and the outputs come with the phone work.
class PhoneOut {
 public:
  std::weak_ptr<Core> core;
  // Set with DUMP: gets every deck-state message as text.
  std::function<void(std::string_view)> dump;

  // Marks the deck's state for resending; any queue.
  void dirty(int deck);
  bool isDirty(int deck) const;
  // Takes the mark off (what the sender does once the state went out).
  void clean(int deck);

 private:
  mutable std::mutex mu_;
  std::array<bool, DECKS> dirty_{};
};

}  // namespace marovek

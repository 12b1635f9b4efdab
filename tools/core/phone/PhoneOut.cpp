/*
 * Collects deck marks into one timed batch of messages and passes finished bytes to the outputs.
 * dirty() notes a deck and arms a timer, flush() builds the JSON of the marked decks as they are
 * at that moment, and sysex() hands it on. One lock covers the output lists and each send, so an
 * output must not call back into a method that takes it.
 */
#include "tools/core/phone/PhoneOut.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/Queue.h"
#include "platform/WorkItem.h"

namespace marovek {

void PhoneOut::setOutputs(std::vector<Output> list, std::vector<BulkOutput> bulk) {
  std::lock_guard<std::mutex> g(sendLock_);
  outputs_ = std::move(list);
  bulk_ = std::move(bulk);
}

void PhoneOut::sysexBulk(std::span<const uint8_t> bytes, const BulkTo& to) {
  std::lock_guard<std::mutex> g(sendLock_);
  for (size_t i = 0; i < outputs_.size(); ++i) {
    try {
      // An empty entry, or a bulk list shorter than the outputs, falls back to the plain output.
      if (i < bulk_.size() && bulk_[i])
        bulk_[i](bytes, to);
      else if (to.all && outputs_[i])
        outputs_[i](bytes);
    } catch (...) {
    }
  }
}

void PhoneOut::sysex(std::span<const uint8_t> bytes) {
  std::lock_guard<std::mutex> g(sendLock_);
  for (const auto& out : outputs_) {
    if (!out) continue;
    // One failing output must not keep the message from the others.
    try {
      out(bytes);
    } catch (...) {
    }
  }
}

void PhoneOut::dirty(int deck) {
  if (std::find(pending_.begin(), pending_.end(), deck) == pending_.end()) pending_.push_back(deck);
  // A running timer is left as it is, so steady changes cannot keep putting the flush off.
  if (timer_) return;
  std::weak_ptr<PhoneOut> weak = weak_from_this();
  timer_ = WorkItem::make([weak] {
    if (auto self = weak.lock()) self->flush();
  });
  Queue::main().asyncAfter(std::chrono::milliseconds(FLUSH_MS), timer_);
}

bool PhoneOut::isDirty(int deck) const {
  return std::find(pending_.begin(), pending_.end(), deck) != pending_.end();
}

void PhoneOut::clean(int deck) { std::erase(pending_, deck); }

PhoneOut::Bytes PhoneOut::deckMessage(std::string_view jsonText) {
  return PhoneMessage::text(PhoneMessage::deckState, jsonText);
}

void PhoneOut::flush() {
  // Reset first, so that the next dirty() arms a new timer even when this flush returns early.
  timer_.reset();
  const auto* all = decksOf ? decksOf() : nullptr;
  if (!all || !deckJSON) return;
  std::vector<int> decks;
  decks.swap(pending_);
  // The marks are already taken here: with no phone reachable they are dropped, not kept for
  // later.
  if (reachable && !reachable()) return;
  for (int deck : decks) {
    if (deck < 0 || deck >= static_cast<int>(all->size())) continue;
    const std::string text = deckJSON(deck).text();
    if (dump) dump(text);
    sysex(deckMessage(text));
  }
}

void PhoneOut::sendWaveform(int deck) {
  const auto* all = decksOf ? decksOf() : nullptr;
  if (!all || deck < 0 || deck >= static_cast<int>(all->size())) return;
  // Held here so that a new load replacing the waveform cannot free it mid-send.
  std::shared_ptr<const Wave> wave = (*all)[deck]->wf;
  if (!wave || (reachable && !reachable())) return;
  for (const auto& m : waveMessages(deck, *wave)) sysex(m);
}

}  // namespace marovek

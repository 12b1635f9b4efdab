// A core in process on a virtual clock, fed status messages directly.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/VirtualClock.h"
#include "tools/core/Core.h"

namespace marovek::test {

class CoreFixture : public ::testing::Test {
 protected:
  static constexpr double START = 1'700'000'000'000.0;

  // Tests see only their own dirty marks and log lines, as whatever creating the core left behind
  // is cleaned here or was never captured.
  void SetUp() override {
    core->log = [this](std::string_view l) { logs.emplace_back(l); };
    for (int d = 0; d < DECKS; ++d) core->phone->clean(d);
  }

  void aci(const std::string& name, std::vector<OSCArg> args) {
    core->status(OSCMessage("/Status/ACI/" + name, std::move(args)));
  }
  // A group-0 value for one deck and slot.
  void deckAci(const std::string& name, int deck, int slot, OSCArg value) {
    aci(name, {int32_t{0}, int32_t(deck), int32_t(slot), std::move(value)});
  }
  void playhead(std::vector<OSCArg> args) {
    core->status(OSCMessage("/Status/Deck/Playhead", std::move(args)));
  }
  Deck& deck(int d) { return *core->decks[d]; }
  // Returns the lines logged since the last call and leaves the list empty, so each check covers
  // only the steps just before it.
  std::vector<std::string> take() { return std::exchange(logs, {}); }

  // Must stay above core: members are built in this order, so the core is created and later
  // destroyed while virtual time is in force.
  VirtualClock clock{START};
  std::shared_ptr<Core> core = Core::create("test", false, false);
  std::vector<std::string> logs;
};

}  // namespace marovek::test

#pragma once

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "shared/JS.h"

namespace marovek {

// The registry of the DJ's other MIDI controllers: their roles and maps (saved in the
// support folder), what the Bridge and the USB poll report, and the learning state.
// Main queue only.
class Controllers {
 public:
  struct Learn {
    struct Event {
      int64_t i = 0;
      JS m;
    };
    std::optional<std::string> name;
    std::vector<Event> events;
    int64_t seq = 0;
    double at = 0;  // ms since 1970 of the last sign of interest
  };

  JS roles = JS(JS::Object{});  // controller name to "deck1", "deck2" or "screen"
  JS maps = JS(JS::Object{});   // controller name to its map object
  std::vector<std::string> inputs;
  std::vector<std::string> usb;
  std::vector<JS> pads;
  Learn learn;

  // What Serato drives itself: a controller it maps or reported, and the MIDI channels of its
  // own saved mapping. Installed by the Serato host watch; unset, no controller is primary.
  std::function<bool(const std::string&)> isPrimary;
  std::function<std::vector<int>()> seratoListens;

  // Whether the pattern is found anywhere in a name of `inputs`, then `usb`; the first match
  // ends the search.
  bool any(const std::regex& re) const;

  static const std::regex& FOUR_DECK_HW();
  static const std::regex& FX_HW();
  static const std::regex& HW_MIXER();

  // The JSON object saved in the support folder under that name; an empty object when the
  // file is missing, unreadable, not JSON or not an object. A damaged file (also one with an
  // entry of the wrong type: roles are texts, maps objects) is kept aside and logged.
  static JS load(const std::string& file, const std::function<void(std::string_view)>& log = {});
};

}  // namespace marovek

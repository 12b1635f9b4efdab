// The app's picture of the core, decoded from the replies of GET /status and GET /presets.
// Plain values: decoding, equality and identity only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/JS.h"

namespace marovek::app {

// The one-word summary of the core's state, in order of growing trouble.
enum class Level { ok, wait, bad };

struct Status {
  struct Serato {
    bool running = false;
    bool paired = false;
    std::optional<std::vector<std::string>> otherRemotes;
    std::optional<bool> audioStuck;
    bool operator==(const Serato&) const = default;
  };
  struct IPhone {
    bool cable = false;
    bool midi = false;
    std::vector<std::string> wifi;
    bool operator==(const IPhone&) const = default;
  };
  struct Mapping {
    bool installed = false;
    std::optional<bool> consent;
    std::optional<int64_t> theirs;
    std::optional<int64_t> conflicts;
    bool operator==(const Mapping&) const = default;
  };
  struct Deck {
    std::string title;
    std::string artist;
    double bpm = 0;
    bool waveform = false;
    bool operator==(const Deck&) const = default;
  };
  // Identified by `id`: two devices with the same id are the same row of a list.
  struct Device {
    std::string id;
    std::string name;
    bool trusted = false;
    bool online = false;
    bool asked = false;
    std::optional<bool> requested;
    bool operator==(const Device&) const = default;
  };
  struct PadColors {
    std::optional<std::vector<std::vector<int64_t>>> c;
    std::optional<std::vector<std::vector<std::vector<int64_t>>>> D;
    bool operator==(const PadColors&) const = default;
  };
  struct Engine {
    std::string now;
    bool available = false;
    std::optional<bool> fellBack;
    bool operator==(const Engine&) const = default;
  };

  std::optional<std::vector<Device>> devices;
  std::optional<std::vector<std::string>> pads;
  std::optional<std::map<std::string, std::string>> padRoles;
  std::optional<PadColors> padColors;
  std::optional<std::map<std::string, Engine>> engine;
  std::string dir;
  Serato serato;
  IPhone iphone;
  Mapping mapping;
  std::vector<Deck> decks;
  int64_t presets = 0;
  bool operator==(const Status&) const = default;

  // The whole record from a GET /status body, or nothing.
  static std::optional<Status> decode(std::string_view body);
};

struct PresetList {
  // Equal when all five fields are; `k` in order, an absent `n` equals only an absent `n`.
  struct Item {
    std::string file;
    std::vector<int64_t> k;
    int64_t c = 0;
    std::string key;
    std::optional<int64_t> n;
    bool operator==(const Item&) const = default;
  };
  struct Deck {
    std::string file;
    std::string title;
    std::string artist;
    std::string key;
    bool operator==(const Deck&) const = default;
  };

  std::vector<Item> presets;
  std::vector<Deck> decks;
  bool operator==(const PresetList&) const = default;

  // The whole record from a GET /presets body, or nothing.
  static std::optional<PresetList> decode(std::string_view body);
};

bool decodeValue(const JS& v, Status& out);
bool decodeValue(const JS& v, PresetList& out);

}  // namespace marovek::app

template <>
struct std::hash<marovek::app::PresetList::Item> {
  size_t operator()(const marovek::app::PresetList::Item& item) const noexcept;
};

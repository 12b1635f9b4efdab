#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace marovek {

// Display names of MIDI endpoints, from what the MIDI layer knows of an endpoint, its entity and
// its device. "None" (no such property) and "empty" are told apart where the rules differ.
struct MidiDeviceInfo {
  std::optional<std::string> name;
  int entityCount = 0;
};

struct MidiEntityInfo {
  std::optional<std::string> name;
  std::optional<MidiDeviceInfo> device;
};

struct MidiEndpointInfo {
  std::optional<std::string> name;
  std::optional<MidiEntityInfo> entity;
  // Unique ids of the outside devices or endpoints the endpoint is wired to: big-endian 32-bit
  // numbers. None when the endpoint has no such property.
  std::optional<std::vector<uint8_t>> connectionIds;
};

// An object found by unique id: an outside source or destination is named as an endpoint;
// anything else by its own name.
struct MidiObjectInfo {
  bool externalEndpoint = false;
  MidiEndpointInfo endpoint;        // when externalEndpoint
  std::optional<std::string> name;  // otherwise
};

using MidiObjectLookup = std::function<std::optional<MidiObjectInfo>(int32_t uniqueId)>;

// The endpoint's own name, prefixed by its device's name where that adds something.
std::string endpointName(const MidiEndpointInfo& endpoint, bool external);

// The name shown for a port: the names of what it is wired to, joined by ", ", else its
// endpoint name.
std::string portName(const MidiEndpointInfo& endpoint, const MidiObjectLookup& find);

}  // namespace marovek

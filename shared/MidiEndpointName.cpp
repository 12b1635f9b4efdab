/*
 * Builds display names for MIDI endpoints. A port is named after the objects it is connected to,
 * looked up by id; when none gives a name, its own endpoint, entity and device names are combined.
 */
#include "shared/MidiEndpointName.h"

namespace marovek {

namespace {

std::string trimSpaces(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

}  // namespace

std::string endpointName(const MidiEndpointInfo& endpoint, bool external) {
  std::string name = trimSpaces(endpoint.name.value_or(""));
  if (!endpoint.entity) return name;
  const MidiEntityInfo& entity = *endpoint.entity;
  if (name.empty()) name = entity.name.value_or("");
  if (!entity.device) return name;
  const MidiDeviceInfo& device = *entity.device;
  if (name.empty()) return device.name.value_or("");
  if (!device.name) return name;
  const std::string& devName = *device.name;
  // An outside device with at most one entity goes by its device name alone, even if that is
  // empty.
  if (external && device.entityCount <= 1) return devName;
  if (devName.empty()) return name;
  // A byte prefix of valid UTF-8 is a prefix in UTF-16 code units too.
  if (name.starts_with(devName)) return name;
  // Device "Synth" with endpoint "Port 1" gives "Synth Port 1"; an endpoint already called "Synth
  // Port 1" was returned above.
  return devName + " " + name;
}

std::string portName(const MidiEndpointInfo& endpoint, const MidiObjectLookup& find) {
  if (endpoint.connectionIds && endpoint.connectionIds->size() >= 4 && find) {
    const std::vector<uint8_t>& ids = *endpoint.connectionIds;
    std::string joined;
    bool any = false;
    // Bytes left over after the last full group of four are ignored: 10 bytes give two ids.
    for (size_t i = 0; i + 4 <= ids.size(); i += 4) {
      int32_t id = static_cast<int32_t>(uint32_t{ids[i]} << 24 | uint32_t{ids[i + 1]} << 16 |
                                        uint32_t{ids[i + 2]} << 8 | ids[i + 3]);
      auto obj = find(id);
      if (!obj) continue;
      std::optional<std::string> n =
          obj->externalEndpoint ? std::optional(endpointName(obj->endpoint, true)) : obj->name;
      if (!n) continue;
      // The separator depends on any, not on joined being non-empty, because an outside endpoint
      // can contribute an empty name.
      if (any) joined += ", ";
      joined += *n;
      any = true;
    }
    if (any) return joined;
  }
  return endpointName(endpoint, false);
}

}  // namespace marovek

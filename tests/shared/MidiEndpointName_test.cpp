/*
 * Checks how display names are put together from endpoint, entity and device names, where a name
 * or a whole level may be missing. The small builders nest, so a table row describes one endpoint
 * in a single expression. The first test calls endpointName directly. The second calls portName,
 * which gets connection ids as raw bytes and resolves them through a lookup callback.
 */
#include "shared/MidiEndpointName.h"

#include <gtest/gtest.h>

#include <map>

namespace marovek {
namespace {

using S = std::optional<std::string>;

// The last member starts out absent; the port test fills in connectionIds afterwards.
MidiEndpointInfo ep(S name, std::optional<MidiEntityInfo> entity = std::nullopt) {
  return {std::move(name), std::move(entity), std::nullopt};
}
MidiEntityInfo entity(S name, std::optional<MidiDeviceInfo> device = std::nullopt) {
  return {std::move(name), std::move(device)};
}
// The entity count matters for external endpoints: "Out" on "Dev" is named "Dev" with one entity
// but "Dev Out" with two.
MidiDeviceInfo device(S name, int entities = 1) { return {std::move(name), entities}; }

// The rows fix an order of choices: the endpoint's trimmed name, else the entity's, else the
// device's alone. The device name goes in front unless the name already starts with it, compared
// with case, so "jp-mini Port 1" still becomes "JP-Mini jp-mini Port 1".
TEST(MidiEndpointName, EndpointNames) {
  struct Case {
    const char* what;
    MidiEndpointInfo endpoint;
    bool external;
    std::string name;
  } cases[] = {
      {"virtual endpoint: own name, trimmed", ep(" MAROVEK WiFi "), false, "MAROVEK WiFi"},
      {"no name at all", ep(std::nullopt), false, ""},
      {"device name prefixed", ep(" Port 1 ", entity("E", device("JP-Mini"))), false,
       "JP-Mini Port 1"},
      {"already prefixed keeps its name", ep("JP-Mini Port 1", entity("E", device("JP-Mini"))),
       false, "JP-Mini Port 1"},
      {"prefix compared exactly", ep("jp-mini Port 1", entity("E", device("JP-Mini"))), false,
       "JP-Mini jp-mini Port 1"},
      {"entity without device", ep("Out", entity("Entity")), false, "Out"},
      {"empty name takes the entity's", ep("", entity("Ent", device("Dev"))), false, "Dev Ent"},
      {"only spaces count as empty", ep("   ", entity("Ent")), false, "Ent"},
      {"empty name and entity: device name", ep("", entity("", device("Dev"))), false, "Dev"},
      {"empty everywhere, device has no name", ep("", entity(std::nullopt, device(std::nullopt))),
       false, ""},
      {"device without a name", ep("Out", entity("E", device(std::nullopt))), false, "Out"},
      {"external single-entity device: device name", ep("Out", entity("E", device("Dev", 1))), true,
       "Dev"},
      {"external multi-entity device: prefixed", ep("Out", entity("E", device("Dev", 2))), true,
       "Dev Out"},
      {"device with empty name", ep("Out", entity("E", device(""))), false, "Out"},
      {"non-ASCII prefix", ep("Пульт 1", entity("E", device("Пульт"))), false, "Пульт 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(endpointName(c.endpoint, c.external), c.name) << c.what;
}

TEST(MidiEndpointName, PortNamesFromConnections) {
  // Objects 1 and 2 carry endpoints, while -2 has only a name of its own and 7 has none, so 7 is
  // found but adds nothing to the result.
  std::map<int32_t, MidiObjectInfo> objects = {
      {1, {true, ep("In", entity("E", device("Synth A"))), std::nullopt}},
      {2, {true, ep("In", entity("E", device("Synth B", 3))), std::nullopt}},
      {-2, {false, {}, "Cable"}},
      {7, {false, {}, std::nullopt}},
  };
  MidiObjectLookup find = [&](int32_t id) -> std::optional<MidiObjectInfo> {
    auto it = objects.find(id);
    // An id that is not in the map, such as 9, gives no object; the port name must then be built
    // from the remaining ids.
    if (it == objects.end()) return std::nullopt;
    return it->second;
  };
  auto port = [](std::optional<std::vector<uint8_t>> ids) {
    // This port's own name comes out as "Hub Port 1", which is the expected fallback whenever the
    // ids yield no name.
    MidiEndpointInfo e = ep("Port 1", entity("E", device("Hub")));
    e.connectionIds = std::move(ids);
    return e;
  };
  struct Case {
    const char* what;
    // Four bytes make one signed id, highest byte first: FF FF FF FE is -2. Six bytes hold one id
    // and two left over, which are ignored.
    std::optional<std::vector<uint8_t>> ids;
    // Names are joined with a comma and a space. Synth A has one entity and shows its device name
    // alone; Synth B has three, so its endpoint name follows: "Synth B In".
    std::string name;
  } cases[] = {
      {"two external devices joined", std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 2},
       "Synth A, Synth B In"},
      {"negative id, plain object by its name", std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFE},
       "Cable"},
      {"unknown ids skipped", std::vector<uint8_t>{0, 0, 0, 9, 0, 0, 0, 1}, "Synth A"},
      {"trailing partial id ignored", std::vector<uint8_t>{0, 0, 0, 1, 0, 0}, "Synth A"},
      {"nothing found: own name", std::vector<uint8_t>{0, 0, 0, 9}, "Hub Port 1"},
      {"nameless object contributes nothing", std::vector<uint8_t>{0, 0, 0, 7}, "Hub Port 1"},
      {"shorter than one id", std::vector<uint8_t>{0, 0, 1}, "Hub Port 1"},
      {"no property", std::nullopt, "Hub Port 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(portName(port(c.ids), find), c.name) << c.what;
}

}  // namespace
}  // namespace marovek

// The app's client of the core's controller routes: what the core knows of the MIDI
// controllers (inputs, maps, roles, the table of mappable functions, Serato's own controllers
// and channels), kept as published properties for the Controllers page and its sheets. Writes
// change the published copy at once; when the core does not keep one, the copy goes back to
// what it held and the caller hears why.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/JS.h"
#include "tools/app/BindTable.h"
#include "tools/app/CoreStore.h"
#include "tools/app/HttpClient.h"

namespace marovek::app {

// One mappable function of the core's table; read from JSON only.
struct ControllerFn {
  std::string id, group, label, kind;
  bool operator==(const ControllerFn&) const = default;
};

// The bindings of one controller: control key → function id, and the keyboard's channel.
struct ControllerMap {
  struct Keys {
    int ch = 0;
    bool operator==(const Keys&) const = default;
  };
  BindTable bind;
  std::optional<Keys> keys;
  bool operator==(const ControllerMap&) const = default;

  // Compact JSON: "bind" first, "keys" only when present.
  std::string text() const;
};

// GET /controllers as the store reads it.
struct ControllersInfo {
  std::vector<std::string> inputs;
  std::map<std::string, ControllerMap> maps;
  std::map<std::string, std::string> roles;
  std::vector<ControllerFn> functions;
  std::optional<std::vector<std::string>> primary;
  std::optional<std::vector<int64_t>> seratoChannels;

  static std::optional<ControllersInfo> decode(std::string_view body);
};

// One message the core recorded while learning: its number and its bytes.
using LearnEvent = std::pair<int64_t, std::vector<int64_t>>;

// The control key of a MIDI message: "c:" for a control change, "n:" for a note-on with a
// velocity, then the 1-based channel, ":" and the controller or note number; none otherwise.
std::optional<std::string> controlKey(const std::vector<int64_t>& bytes);
// "CC 7 · ch 1", "Note 36 · ch 10"; a key of another shape comes back unchanged.
std::string controlLabel(std::string_view key);
// The pieces of a key between its ":", empty ones dropped.
std::vector<std::string_view> keyPieces(std::string_view key);
// A decimal integer as the user would write it, optionally signed; none for anything else.
std::optional<int64_t> decimal(std::string_view text);

class ControllerStore : public CoreStore {
 public:
  explicit ControllerStore(HttpClient client = HttpClient());

  // Published properties.
  const std::vector<std::string>& inputs() const { return inputs_; }
  const std::map<std::string, ControllerMap>& maps() const { return maps_; }
  const std::map<std::string, std::string>& roles() const { return roles_; }
  const std::vector<ControllerFn>& functions() const { return functions_; }
  const std::vector<std::string>& primary() const { return primary_; }
  const std::vector<int64_t>& seratoChannels() const { return seratoChannels_; }

  // GET /controllers and publish the reply; `done` runs after (also on failure).
  void load(std::function<void()> done = {});
  // `done` hears the core's answer; a change it did not keep is taken back first.
  void save(std::string_view name, const std::optional<ControllerMap>& map, Saved done = {});
  void learn(const std::optional<std::string>& name);
  void events(int64_t since, std::function<void(std::vector<LearnEvent>)> done);
  void setRole(std::string_view name, std::string_view role, Saved done = {});

  bool risky(std::string_view key) const;
  std::vector<std::string> others() const;
  static bool builtin(std::string_view name);
  std::string label(std::string_view id) const;
  const ControllerFn* function(std::string_view id) const;

  // The events reply's pairs, or nothing when it does not decode.
  static std::optional<std::vector<LearnEvent>> decodeEvents(std::string_view body);
  // Publishes a decoded reply, as a load does.
  void publish(ControllersInfo info);

 private:
  std::vector<std::string> inputs_;
  std::map<std::string, ControllerMap> maps_;
  std::map<std::string, std::string> roles_;
  std::vector<ControllerFn> functions_;
  std::vector<std::string> primary_;
  std::vector<int64_t> seratoChannels_{12, 13, 14, 15};
};

bool decodeValue(const JS& v, ControllerFn& out);
bool decodeValue(const JS& v, ControllerMap& out);
bool decodeValue(const JS& v, ControllersInfo& out);

}  // namespace marovek::app

template <>
struct std::hash<marovek::app::ControllerFn> {
  size_t operator()(const marovek::app::ControllerFn& f) const noexcept;
};

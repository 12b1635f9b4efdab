// The pad controllers' place in the Bridge. For now it keeps what the core sends for them (the
// table, roles, maps, the controller being learned) and the sequencer's step, so the runtime
// that drives the controllers finds them here.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shared/JS.h"

namespace marovek::bridge {

class Pads {
 public:
  struct Hooks {
    std::function<void(const std::vector<uint8_t>&)> toSerato;
    std::function<void(int track, int step)> onSeqStep;
    std::function<void(const std::string& event, bool down)> onEvent;
    std::function<void(int deck, double amount)> onTempo;
    std::function<void(const std::string& name, const std::vector<uint8_t>&)> onLearn;
    std::function<void(const std::vector<std::string>&)> onInputs;
    std::function<void(const std::string&)> log;
  };

  explicit Pads(Hooks hooks) : hooks(std::move(hooks)) {}

  void setTable(const JS& table) { this->table = table; }
  void setRoles(const JS& roles) { this->roles = roles; }
  void setMaps(const JS& maps) { this->maps = maps; }
  void setLearn(const JS& learn) { this->learn = learn; }
  void setStep(int step) { this->step = step; }
  // Names of the connected pad controllers.
  std::vector<std::string> connected() const { return {}; }

  Hooks hooks;
  JS consts;
  JS table, roles, maps, learn;
  int step = -1;
};

}  // namespace marovek::bridge

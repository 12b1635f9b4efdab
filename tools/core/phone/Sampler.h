#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/JS.h"
#include "tools/core/serato/OSCMessage.h"

namespace marovek {

class WorkItem;

// Serato's sample player as the phone sees it: the selected bank and its eight slots.
// Values are kept as Serato reports them; a burst of changes goes to the phones as one
// message. Main queue only; the preferences are read on a global queue.
class Sampler : public std::enable_shared_from_this<Sampler> {
 public:
  static constexpr int SLOTS = 8;
  static constexpr int SEND_MS = 50;
  // Serato's preferences domain, which holds each slot's sample path.
  static constexpr const char* DOMAIN = "com.serato.seratodj";

  // Where the phones' messages go; set by the core.
  std::function<void(const std::vector<uint8_t>&)> phonesTo;
  double o = 5;  // sample_player_master_output_select
  int b = 0;     // selected bank, 0 to 3
  std::optional<double> vol;
  std::vector<std::string> n = std::vector<std::string>(SLOTS);
  std::vector<double> lv = std::vector<double>(SLOTS, 1.0);
  std::vector<double> mu = std::vector<double>(SLOTS, 0.0);
  std::vector<double> lp = std::vector<double>(SLOTS, 0.0);
  std::vector<double> pm = std::vector<double>(SLOTS, 0.0);
  std::map<std::string, std::string> files;  // "<bank>_<slot>" to sample path
  std::shared_ptr<WorkItem> timer;

  // One control-interface value; slot is -1 when the status carries none.
  void onAci(const std::string& name, int slot, const OSCArg* value);
  // Re-reads the slot paths off the main queue, then recomputes the names.
  void readNames();
  void changed();
  void send();
  JS json() const;

  // The slot paths found in the preferences file (empty when it cannot be read).
  static std::optional<std::map<std::string, std::string>> readFiles();
  // A sample's name: the path's last part without its extension.
  static std::string nameOf(const std::string& path);
};

}  // namespace marovek

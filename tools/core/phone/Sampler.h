#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace marovek {

class Core;

// Serato's sample player as the phone sees it: the selected bank and its eight slots.
// Values are kept as Serato reports them. Main queue only.
class Sampler {
 public:
  std::weak_ptr<Core> core;
  double o = 5;  // sample_player_master_output_select
  int b = 0;     // selected bank, 0 to 3
  std::optional<double> vol;
  std::vector<std::string> n = std::vector<std::string>(8);
  std::vector<double> lv = std::vector<double>(8, 1.0);
  std::vector<double> mu = std::vector<double>(8, 0.0);
  std::vector<double> lp = std::vector<double>(8, 0.0);
  std::vector<double> pm = std::vector<double>(8, 0.0);
  std::map<std::string, std::string> files;  // "<bank>_<slot>" to sample path
};

}  // namespace marovek

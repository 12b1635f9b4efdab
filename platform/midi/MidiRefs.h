#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace marovek {

// Process-wide numbering of MIDI objects. A JACK port keeps its number, by full port name, for
// the life of the process, so a device that goes and comes back has the same reference.
class MidiRefs {
 public:
  static MidiRefs& shared();

  uint32_t forPort(const std::string& fullName);
  // A number for an object without a JACK port of its own (output ports).
  uint32_t fresh();
  // The full port name of `ref`; empty when it names no port.
  std::string portName(uint32_t ref);

 private:
  std::mutex mu_;
  uint32_t next_ = 1;
  std::unordered_map<std::string, uint32_t> byName_;
  std::unordered_map<uint32_t, std::string> byRef_;
};

}  // namespace marovek

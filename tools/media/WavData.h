#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace marovek {

// The samples of a WAV file's "data" chunk as little-endian signed 16-bit values. The header's
// format fields are not read: the caller asked the converter for the format. A declared size
// past the end of the file yields what is there. Fails with MediaError "нет data в WAV" when no
// chunk is found, and with a MediaError when the payload is larger than maxBytes.
std::vector<int16_t> readWavData(const std::string& path, std::size_t maxBytes);

}  // namespace marovek

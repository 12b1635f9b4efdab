#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace marovek {

// The "data" chunk of a WAV file written by the converter, as little-endian signed 16-bit
// samples. The header's format fields are not read: the caller asked for the format. A
// declared size past the end of the file yields what is there. Opening fails with MediaError
// "нет data в WAV" when no chunk is found, with a MediaError when the payload is larger than
// maxBytes, and with std::system_error when the file cannot be read.
class WavData {
 public:
  WavData(const std::string& path, std::size_t maxBytes);
  ~WavData();
  WavData(const WavData&) = delete;
  WavData& operator=(const WavData&) = delete;

  // A copy of the samples.
  std::vector<int16_t> read() const;
  // The samples in place, mapped from the file without a copy; valid while this object lives
  // and the file is left alone.
  std::span<const int16_t> map();

 private:
  std::string path_;
  int fd_ = -1;
  std::uint64_t offset_ = 0;  // of the payload
  std::size_t count_ = 0;     // samples
  void* mapping_ = nullptr;
  std::size_t mappedBytes_ = 0;
};

// WavData(path, maxBytes).read().
std::vector<int16_t> readWavData(const std::string& path, std::size_t maxBytes);

}  // namespace marovek

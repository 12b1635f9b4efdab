#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace marovek {

// A decode larger than the caller allows.
inline constexpr const char* DECODE_TOO_LONG = "файл слишком длинный для декодирования";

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

// The same chunk walk over a WAV that arrives in pieces, as the converter writes it into a
// pipe: the payload's samples are handed on as they come, with the same results as WavData on
// the whole bytes. A streamed WAV declares its sizes as 0xFFFFFFFF: the payload runs to the end.
class WavStream {
 public:
  using Take = std::function<void(std::span<const int16_t>)>;
  explicit WavStream(std::size_t maxBytes);

  // The next bytes; calls `take` with the whole samples among them, if any. Fails with
  // MediaError "файл слишком длинный для декодирования" once the payload passes maxBytes.
  void add(std::span<const uint8_t> bytes, const Take& take);
  // After the last bytes: fails with MediaError "нет data в WAV" when no payload began.
  void finish() const;
  // Whether finish() would pass: a payload has begun.
  bool complete() const { return step_ == Step::Payload || step_ == Step::After; }

 private:
  enum class Step { Header, ChunkHead, Skip, Payload, After };
  Step step_ = Step::Header;
  std::size_t maxBytes_;
  std::uint64_t left_ = 12;  // bytes of the current step
  std::uint64_t payload_ = 0;
  unsigned char head_[8] = {};
  std::size_t headBytes_ = 0;
  bool odd_ = false;  // a sample's first byte is held back
  unsigned char oddByte_ = 0;
  std::vector<int16_t> samples_;
};

// WavData(path, maxBytes).read().
std::vector<int16_t> readWavData(const std::string& path, std::size_t maxBytes);

}  // namespace marovek

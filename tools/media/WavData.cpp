/*
 * Finds the first data chunk of a WAV and delivers its payload as native 16-bit samples, from a
 * file or from a stream. WavData walks the chunk headers once in its constructor and keeps the
 * descriptor, offset and sample count, which read() and map() then share. WavStream does the same
 * walk as a state machine, so a header, a padding byte or a sample may be split between add()
 * calls; finish() belongs after the last one. Both cap the payload at maxBytes, swap bytes on
 * big-endian hosts and drop a trailing odd byte.
 */
#include "tools/media/WavData.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "tools/media/MediaError.h"

namespace marovek {
namespace {

// Reads exactly n bytes at off; the caller sized n from the file's length.
void readAt(int fd, void* buf, std::size_t n, off_t off, const std::string& path) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = ::pread(fd, p, n, off);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::system_error(errno, std::generic_category(), path);
    // End of file before n bytes means the file is shorter than when it was measured; without this
    // test the loop would never end.
    if (got == 0) throw std::system_error(EIO, std::generic_category(), path);
    p += got;
    n -= static_cast<std::size_t>(got);
    off += got;
  }
}

void fromLittleEndian(int16_t* s, std::size_t n) {
  if constexpr (std::endian::native == std::endian::big) {
    for (std::size_t i = 0; i < n; ++i)
      s[i] = static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(s[i])));
  }
}

}  // namespace

WavData::WavData(const std::string& path, std::size_t maxBytes) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), path);
  // The destructor doesn't run for a constructor that throws, so the descriptor is closed in the
  // catch block.
  try {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw std::system_error(errno, std::generic_category(), path);
    const auto length = static_cast<std::uint64_t>(st.st_size);
    // The RIFF/WAVE header itself is not checked; chunks start at 12.
    std::uint64_t off = 12;
    while (off + 8 <= length) {
      unsigned char head[8];
      readAt(fd_, head, 8, static_cast<off_t>(off), path);
      const std::uint64_t size = std::uint64_t(head[4]) | std::uint64_t(head[5]) << 8 |
                                 std::uint64_t(head[6]) << 16 | std::uint64_t(head[7]) << 24;
      if (head[0] == 'd' && head[1] == 'a' && head[2] == 't' && head[3] == 'a') {
        const std::uint64_t usable = std::min(size, length - (off + 8));
        if (usable > maxBytes) throw MediaError(DECODE_TOO_LONG);
        offset_ = off + 8;
        count_ = static_cast<std::size_t>(usable / 2);
        return;
      }
      // Odd chunks are followed by a padding byte: a size of 5 moves off by 8 + 5 + 1 = 14.
      off += 8 + size + (size & 1);
    }
    throw MediaError("нет data в WAV");
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

WavData::~WavData() {
  if (mapping_) ::munmap(mapping_, mappedBytes_);
  ::close(fd_);
}

std::vector<int16_t> WavData::read() const {
  std::vector<int16_t> pcm(count_);
  if (count_ == 0) return pcm;
  readAt(fd_, pcm.data(), count_ * 2, static_cast<off_t>(offset_), path_);
  fromLittleEndian(pcm.data(), count_);
  return pcm;
}

std::span<const int16_t> WavData::map() {
  if (count_ == 0) return {};
  // Later calls reuse the mapping; swapping its bytes a second time would undo the conversion.
  if (!mapping_) {
    // Chunks start on even offsets, so the payload is aligned for 16-bit samples. The pages
    // are mapped in one go: touching them one by one costs far more than the whole analysis.
    mappedBytes_ = static_cast<std::size_t>(offset_) + count_ * 2;
    constexpr int prot =
        std::endian::native == std::endian::big ? PROT_READ | PROT_WRITE : PROT_READ;
    // Maps from offset 0 because mmap needs a page-aligned offset; the payload is found by adding
    // offset_. MAP_PRIVATE keeps the byte swap on big-endian hosts out of the file.
    void* m = ::mmap(nullptr, mappedBytes_, prot, MAP_PRIVATE | MAP_POPULATE, fd_, 0);
    if (m == MAP_FAILED) throw std::system_error(errno, std::generic_category(), path_);
    mapping_ = m;
    fromLittleEndian(reinterpret_cast<int16_t*>(static_cast<char*>(m) + offset_), count_);
  }
  return {reinterpret_cast<const int16_t*>(static_cast<const char*>(mapping_) + offset_), count_};
}

WavStream::WavStream(std::size_t maxBytes) : maxBytes_(maxBytes) {}

void WavStream::add(std::span<const uint8_t> bytes, const Take& take) {
  while (!bytes.empty()) {
    // left_ is 0 during ChunkHead, so n plays no part there. In Header, Skip and Payload it is at
    // least 1, which keeps the loop moving.
    const auto n = std::size_t(std::min<std::uint64_t>(left_, bytes.size()));
    switch (step_) {
      case Step::Header:
      case Step::Skip:
        // The RIFF/WAVE header itself is not checked; chunks start at 12.
        bytes = bytes.subspan(n);
        left_ -= n;
        if (left_ == 0) step_ = Step::ChunkHead;
        break;
      case Step::ChunkHead: {
        const std::size_t k = std::min(sizeof head_ - headBytes_, bytes.size());
        std::memcpy(head_ + headBytes_, bytes.data(), k);
        headBytes_ += k;
        bytes = bytes.subspan(k);
        if (headBytes_ < sizeof head_) break;
        headBytes_ = 0;
        const std::uint64_t size = std::uint64_t(head_[4]) | std::uint64_t(head_[5]) << 8 |
                                   std::uint64_t(head_[6]) << 16 | std::uint64_t(head_[7]) << 24;
        if (std::memcmp(head_, "data", 4) == 0) {
          // An empty data chunk still counts as found, so finish() accepts it.
          step_ = size > 0 ? Step::Payload : Step::After;
          left_ = size;
        } else {
          left_ = size + (size & 1);
          step_ = left_ > 0 ? Step::Skip : Step::ChunkHead;
        }
        break;
      }
      case Step::Payload: {
        payload_ += n;
        // Counts the bytes received, not the declared size, so a streamed 0xFFFFFFFF isn't
        // rejected up front.
        if (payload_ > maxBytes_) throw MediaError(DECODE_TOO_LONG);
        auto chunk = bytes.first(n);
        bytes = bytes.subspan(n);
        left_ -= n;
        if (left_ == 0) step_ = Step::After;
        samples_.clear();
        if (odd_ && !chunk.empty()) {
          // With 0x34 held back and 0x12 arriving first, the sample is 0x1234. It is built in
          // native order, so the swap below starts after it.
          samples_.push_back(int16_t(uint16_t(oddByte_ | chunk[0] << 8)));
          chunk = chunk.subspan(1);
          odd_ = false;
        }
        if (const std::size_t whole = chunk.size() / 2, at = samples_.size(); whole > 0) {
          samples_.resize(at + whole);
          std::memcpy(samples_.data() + at, chunk.data(), whole * 2);
          fromLittleEndian(samples_.data() + at, whole);
        }
        if (chunk.size() % 2) {
          odd_ = true;
          oddByte_ = chunk.back();
        }
        // The span points into samples_, which the next payload piece overwrites, so take must
        // copy what it keeps.
        if (!samples_.empty()) take(samples_);
        break;
      }
      case Step::After:
        // Anything after the payload is dropped, including further data chunks.
        bytes = {};
        break;
    }
  }
}

void WavStream::finish() const {
  if (!complete()) throw MediaError("нет data в WAV");
}

std::vector<int16_t> readWavData(const std::string& path, std::size_t maxBytes) {
  return WavData(path, maxBytes).read();
}

}  // namespace marovek

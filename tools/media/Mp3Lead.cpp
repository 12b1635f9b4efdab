#include "tools/media/Mp3Lead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "tools/media/CallLane.h"
#include "tools/media/PcmDecoder.h"

namespace marovek {
namespace {

// The converter's MP3 decoder adds this many samples of its own delay, which it drops together
// with the encoder delay from the LAME tag.
constexpr int DECODER_DELAY = 529;

bool endsWithMp3(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".mp3";
}

// Offset of the first occurrence of tag in buf[from, to), or npos.
std::size_t find(const std::vector<unsigned char>& buf, std::size_t from, std::size_t to,
                 std::string_view tag) {
  std::string_view hay(reinterpret_cast<const char*>(buf.data()) + from, to - from);
  auto at = hay.find(tag);
  return at == std::string_view::npos ? at : from + at;
}

// Encoder delay from the LAME extension that follows the Xing/Info fields, 0 when the frame
// carries none. The encoder name is "LAME" or, when written through the converter's own muxer,
// "Lavc"/"Lavf" with the same layout.
int priming(const std::vector<unsigned char>& buf, std::size_t xing) {
  std::size_t p = xing + 8;
  if (p > buf.size()) return 0;
  const uint8_t flags = buf[xing + 7];
  if (flags & 1) p += 4;
  if (flags & 2) p += 4;
  if (flags & 4) p += 100;
  if (flags & 8) p += 4;
  if (p + 24 > buf.size()) return 0;
  std::string_view name(reinterpret_cast<const char*>(buf.data()) + p, 4);
  if (name != "LAME" && name != "Lavc" && name != "Lavf") return 0;
  // Name (9), revision (1), low-pass (1), peak (4), two gains (2 + 2), flags (1), bitrate (1),
  // then 12 bits of delay and 12 of padding.
  const std::size_t d = p + 21;
  const int delay = buf[d] << 4 | buf[d + 1] >> 4;
  return delay + DECODER_DELAY;
}

// Reads up to n bytes at the offset; fewer at the end of the file or on an error.
std::vector<unsigned char> readAt(int fd, std::uint64_t offset, std::size_t n) {
  std::vector<unsigned char> buf(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buf.data() + got, n - got, off_t(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += std::size_t(r);
  }
  buf.resize(got);
  return buf;
}

}  // namespace

double mp3LeadSeconds(const std::string& path) {
  if (!endsWithMp3(path)) return 0;
  // Only a regular file is read: opening a FIFO would wait for a writer, and a device's reads
  // may never return.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return 0;
  }
  const std::vector<unsigned char> head = readAt(fd, 0, 10);
  std::uint64_t skip = 0;
  if (head.size() == 10 && std::memcmp(head.data(), "ID3", 3) == 0) {
    skip = 10 + (std::uint64_t(head[6]) << 21 | std::uint64_t(head[7]) << 14 |
                 std::uint64_t(head[8]) << 7 | std::uint64_t(head[9]));
    if (head[5] & 0x10) skip += 10;
  }
  // The tag size is below 2^29: always a valid offset; past the end nothing is read.
  const std::vector<unsigned char> buf = readAt(fd, skip, 8192);
  ::close(fd);

  std::size_t i = 0;
  while (i + 1 < buf.size() && !(buf[i] == 0xFF && buf[i + 1] >= 0xE0)) ++i;
  if (i + 1 >= buf.size() || i + 4 >= buf.size()) return 0;

  const int rateIndex = (buf[i + 2] >> 2) & 3;
  const int version = (buf[i + 1] >> 3) & 3;
  if (rateIndex == 3 || version == 1) return 0;
  static constexpr int RATES[4][3] = {
      {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
  const int rate = RATES[version][rateIndex];
  const int perFrame = version == 3 ? 1152 : 576;

  const std::size_t end = std::min(i + 200, buf.size());
  std::size_t tag = find(buf, i, end, "Xing");
  if (tag == std::string_view::npos) tag = find(buf, i, end, "Info");
  if (tag == std::string_view::npos) return 0;

  return double(perFrame + priming(buf, tag)) / rate;
}

double mp3LeadSeconds(const std::string& path, std::chrono::steady_clock::time_point deadline) {
  if (!endsWithMp3(path)) return 0;
  // Never destroyed: reads left behind may end while the process exits.
  static auto* lane = new CallLane(CallLane::Options{});
  return readWithin<double>(*lane, path, deadline, [path] { return mp3LeadSeconds(path); });
}

}  // namespace marovek

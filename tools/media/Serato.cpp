// Serato's "Markers2" payload: hot cues and saved loops, base64-wrapped in one of three ways.
#include "tools/media/Serato.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "tools/media/Utf.h"

namespace marovek {

namespace {

bool versioned(const Bytes& b) { return b.size() >= 2 && b[0] == 0x01 && b[1] == 0x01; }

Bytes from(const Bytes& b, size_t at) {
  return at >= b.size() ? Bytes{} : Bytes(b.begin() + static_cast<ptrdiff_t>(at), b.end());
}

uint32_t be32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

bool candidate(const RawTag& tag) {
  if (tag.desc.find("Markers2") != std::string::npos) return true;
  std::string id = Utf::upperAscii(tag.id);
  for (const char* word : {"MARKERS_V2", "MARKERS2", "MARKERSV2"})
    if (id.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

// The first candidate tag that yields a cue or a loop wins. One that cannot be unwrapped, or whose
// block parses to nothing, is passed over for the next.
std::pair<std::vector<Cue>, std::vector<Loop>> Serato::markers(const Tags& tags) {
  for (const auto& tag : tags.raw) {
    if (!candidate(tag)) continue;
    auto block = unwrap(tag.data);
    if (!block) continue;
    std::vector<Loop> loops;
    auto cues = parse(*block, loops);
    if (!cues.empty() || !loops.empty()) return {std::move(cues), std::move(loops)};
  }
  return {};
}

std::optional<Bytes> Serato::unwrap(const Bytes& data) {
  if (versioned(data)) {
    if (auto d = dec64(from(data, 2))) return d;
    // Version bytes with no base64 behind them mean the block is stored bare; it keeps both bytes,
    // since parse starts after them.
    return data;
  }
  if (auto d = dec64(data)) return d;
  static constexpr std::string_view kTitle = "Serato Markers2";
  auto it = std::search(data.begin(), data.end(), kTitle.begin(), kTitle.end());
  if (it == data.end()) return std::nullopt;
  // The extra one skips the byte after the title, as kTitle has no terminator of its own; from
  // gives an empty tail when nothing follows.
  size_t at = static_cast<size_t>(it - data.begin()) + kTitle.size() + 1;
  Bytes tail = from(data, at);
  if (versioned(tail)) {
    if (auto d = dec64(from(tail, 2))) return d;
  }
  if (auto d = dec64(tail)) return d;
  if (versioned(tail)) return tail;
  return std::nullopt;
}

// Refuses foreign characters itself because Tags::b64 would skip them and decode what is left. The
// result counts only if it starts with the version bytes, which is how unwrap tells a wrong guess.
std::optional<Bytes> Serato::dec64(const Bytes& text) {
  Bytes s;
  s.reserve(text.size());
  size_t end = text.size();
  while (end > 0 && text[end - 1] == 0) --end;
  for (size_t i = 0; i < end; ++i) {
    uint8_t c = text[i];
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0) continue;
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              c == '+' || c == '/' || c == '=';
    if (!ok) return std::nullopt;
    s.push_back(c);
  }
  if (s.size() < 8) return std::nullopt;
  // An incomplete last group is dropped: 10 characters are cut to 8, which decode to 6 bytes.
  s.resize(s.size() / 4 * 4);
  Bytes out = Tags::b64(s);
  if (!versioned(out)) return std::nullopt;
  return out;
}

// Walks entries of a NUL-terminated name, a big-endian 32-bit length and a payload. Unknown names
// are stepped over by their length; an empty or unterminated name ends the walk and keeps what was
// found.
std::vector<Cue> Serato::parse(const Bytes& b, std::vector<Loop>& loops) {
  std::vector<Cue> cues;
  if (b.size() < 8) return cues;
  size_t pos = 2;
  while (true) {
    auto nul = std::find(b.begin() + static_cast<ptrdiff_t>(pos), b.end(), 0);
    if (nul == b.end()) break;
    size_t nameEnd = static_cast<size_t>(nul - b.begin());
    if (nameEnd == pos) break;
    std::string name = Utf::fromUtf8(
        std::string_view(reinterpret_cast<const char*>(b.data()) + pos, nameEnd - pos));
    size_t lenAt = nameEnd + 1, start = lenAt + 4;
    if (start > b.size()) break;
    uint64_t length = be32(b, lenAt);
    uint64_t next = start + length;
    size_t have = static_cast<size_t>(std::min<uint64_t>(length, b.size() - start));
    const uint8_t* p = b.data() + start;
    if (name == "LOOP" && have >= 20) {
      const uint8_t* nameStart = p + 20;
      const uint8_t* nameStop = std::find(nameStart, p + have, 0);
      loops.push_back({p[1], be32(b, start + 2), be32(b, start + 6),
                       Utf::fromUtf8(std::string_view(reinterpret_cast<const char*>(nameStart),
                                                      static_cast<size_t>(nameStop - nameStart)))});
    } else if (name == "CUE" && have >= 12) {
      cues.push_back({p[1], be32(b, start + 2), {p[7], p[8], p[9]}});
    }
    // The shortest entry takes six bytes: a one-letter name, its NUL and the length. Compared in
    // 64 bits, this also keeps pos inside the block when a length is damaged.
    if (!(next + 5 < b.size())) break;
    pos = static_cast<size_t>(next);
  }
  return cues;
}

}  // namespace marovek

// FLAC metadata blocks and their Vorbis comments.
#include "tools/media/TagFile.h"
#include "tools/media/Tags.h"
#include "tools/media/Utf.h"

namespace marovek {

// `at` must be the offset of the first metadata block header, because four bytes are parsed there
// at once. The walk ends after the block whose top bit is set, or when a full header can't be
// read.
void Tags::flac(TagFile& file, uint64_t at) {
  for (uint64_t pos = at;;) {
    file.seek(pos);
    auto h = file.read(4);
    if (!h || h->size() < 4) return;
    bool last = (*h)[0] & 0x80;
    int type = (*h)[0] & 0x7F;
    uint64_t length = uint64_t{(*h)[1]} << 16 | uint64_t{(*h)[2]} << 8 | (*h)[3];
    if (type == 4) {
      auto block = file.read(length);
      if (block && !block->empty()) vorbis(*block);
    }
    if (last) return;
    // Moves by the declared length rather than the bytes read, so blocks of other types are passed
    // over without loading them.
    pos += 4 + length;
  }
}

void Tags::vorbis(const Bytes& block) {
  if (block.size() < 8) return;
  uint64_t vendor = le32(block, 0);
  if (block.size() < vendor + 8) return;
  uint64_t count = le32(block, vendor + 4);
  uint64_t p = vendor + 8;
  // Each comment takes at least four bytes, so a huge count ends at the block's end.
  for (uint64_t i = 0; i < count; ++i) {
    if (p + 4 > block.size()) return;
    uint64_t length = le32(block, p);
    if (p + 4 + length > block.size()) return;
    std::string s = Utf::fromUtf8(
        std::string_view(reinterpret_cast<const char*>(block.data()) + p + 4, length));
    p += 4 + length;
    size_t eq = s.find('=');
    if (eq == std::string::npos) continue;
    std::string field = Utf::upperAscii(s.substr(0, eq));
    std::string value = s.substr(eq + 1);
    if (field == "BPM" || field == "TEMPO") {
      // The first field that gives a number wins; one that tempo() rejects leaves bpm empty for a
      // later field.
      if (!bpm) bpm = tempo(Utf::trimSpaces(value));
    } else if (field == "INITIALKEY" || field == "KEY") {
      if (!key) key = value;
    } else if (field.rfind("SERATO_", 0) == 0) {
      raw.push_back({field, "", b64(value)});
    }
  }
}

}  // namespace marovek

// MP4 item lists: the tempo item, the key and Serato's freeform items.
#include <cstring>

#include "tools/media/TagFile.h"
#include "tools/media/Tags.h"
#include "tools/media/Utf.h"

namespace marovek {

namespace {

// Real files nest four deep (moov/udta/meta/ilst); a crafted file could nest an atom every
// eight bytes and exhaust the stack.
constexpr size_t kMaxDepth = 16;

bool container(const std::string& type) {
  return type == "moov" || type == "udta" || type == "ilst" || type == "meta";
}

std::string utf8(const Bytes& b, size_t from, size_t to) {
  return Utf::fromUtf8(std::string_view(reinterpret_cast<const char*>(b.data()) + from, to - from));
}

}  // namespace

void Tags::mp4(TagFile& file) {
  // A failed seek makes the range empty, so the walk reads nothing.
  uint64_t end = file.seekEnd().value_or(0);
  std::vector<std::string> path;
  atoms(file, 0, end, path);
}

// Walks the sibling atoms in [from, to) and recurses into containers. `path` holds the enclosing
// types and serves both the depth limit and the check for a direct ilst parent.
void Tags::atoms(TagFile& file, uint64_t from, uint64_t to, std::vector<std::string>& path) {
  if (path.size() >= kMaxDepth) return;
  uint64_t pos = from;
  while (pos <= to && to - pos >= 8) {
    file.seek(pos);
    auto h = file.read(16);
    if (!h || h->size() < 8) return;
    uint64_t field = be32(*h, 0), size, header = 8;
    std::string type =
        Utf::fromUtf8(std::string_view(reinterpret_cast<const char*>(h->data()) + 4, 4));
    if (field == 1) {
      if (h->size() < 16) return;
      size = be32(*h, 8) << 32 | be32(*h, 12);
      header = 16;
      if (size == 0) {
        size = to - pos;
      } else if (size < 16) {
        return;
      }
    } else if (field == 0) {
      // Zero means the atom runs to the end of its parent.
      size = to - pos;
    } else if (field < 8) {
      return;
    } else {
      size = field;
    }
    // Checked before end is formed, so pos + size can't wrap or leave the parent, and a size of at
    // least the header guarantees progress.
    if (size < header || size > to - pos) return;
    uint64_t end = pos + size;
    if (container(type)) {
      // A meta atom carries four bytes of version and flags before its children.
      uint64_t start = pos + header + (type == "meta" ? 4 : 0);
      path.push_back(type);
      if (start <= end) atoms(file, start, end, path);
      path.pop_back();
    } else if (!path.empty() && path.back() == "ilst" && (type == "tmpo" || type == "----")) {
      // Other items (cover art above all) would change nothing, so they are never read.
      file.seek(pos + header);
      auto body = file.read(size - header);
      if (body && !body->empty()) item(type, *body);
    }
    pos = end;
  }
}

void Tags::item(const std::string& name, const Bytes& body) {
  std::string mean, itemName;
  std::optional<std::pair<uint32_t, Bytes>> data;
  for (uint64_t pos = 0; pos + 8 <= body.size();) {
    uint64_t size = be32(body, pos);
    // A malformed child drops the whole item, even when its data was already found.
    if (size < 8 || pos + size > body.size()) return;
    const char* type = reinterpret_cast<const char*>(body.data()) + pos + 4;
    size_t from = pos + 8, to = pos + size;
    if (std::memcmp(type, "mean", 4) == 0) {
      mean = from + 4 <= to ? utf8(body, from + 4, to) : std::string();
    } else if (std::memcmp(type, "name", 4) == 0) {
      itemName = from + 4 <= to ? utf8(body, from + 4, to) : std::string();
    } else if (std::memcmp(type, "data", 4) == 0 && to - from >= 8) {
      // One byte is passed over, three form the type code, and four more are skipped before the
      // value. A later data child replaces an earlier one.
      uint32_t code = body[from + 1] << 16 | body[from + 2] << 8 | body[from + 3];
      data.emplace(code, Bytes(body.begin() + static_cast<ptrdiff_t>(from + 8),
                               body.begin() + static_cast<ptrdiff_t>(to)));
    }
    pos += size;
  }
  if (!data) return;
  const auto& [code, payload] = *data;
  if (name == "tmpo") {
    // Big-endian 16 bits: 00 80 gives 128.
    if (!bpm && payload.size() >= 2) bpm = static_cast<double>(payload[0] << 8 | payload[1]);
  } else if (name == "----") {
    std::optional<std::string> text;
    if (code == 1) text = utf8(payload, 0, payload.size());
    // The key is accepted under any mean value; the Serato branch below depends on it.
    if (Utf::lowerAscii(itemName) == "initialkey") {
      if (!key && text) key = *text;
    } else if (mean == "com.serato.dj") {
      // Type code 1 marks text, which is decoded as base64 here; other codes keep the payload as
      // it is.
      raw.push_back({"----:" + mean + ":" + itemName, "", text ? b64(*text) : payload});
    }
  }
}

}  // namespace marovek

// ID3v2.2 to 2.4 tags: object frames become raw tags; tempo and key frames fill bpm and key.
#include <algorithm>
#include <cstring>

#include "tools/media/TagFile.h"
#include "tools/media/Tags.h"
#include "tools/media/Utf.h"

namespace marovek {

namespace {

// Bodies up to this size are read in one go; larger ones (cover pictures) are walked frame by
// frame so that only the frames worth having are read.
constexpr uint64_t kWholeBody = 256 * 1024;

bool wanted(const std::string& id) {
  return id == "GEOB" || id == "GEO" || id == "TBPM" || id == "TBP" || id == "TKEY" || id == "TKE";
}

// The tag body: in memory, or a window of the file read on demand.
class Body {
 public:
  // len_ is taken from mem_, not from the moved-from argument. This relies on mem_ being declared
  // first, as members are initialised in declaration order.
  Body(Bytes bytes) : mem_(std::move(bytes)), len_(mem_.size()) {}
  Body(TagFile& file, uint64_t base, uint64_t len) : file_(&file), base_(base), len_(len) {}
  uint64_t size() const { return len_; }
  // The caller keeps off + n within size().
  std::optional<Bytes> slice(uint64_t off, uint64_t n) {
    if (!file_) {
      auto b = mem_.begin() + static_cast<ptrdiff_t>(off);
      return Bytes(b, b + static_cast<ptrdiff_t>(n));
    }
    file_->seek(base_ + off);
    auto got = file_->read(n);
    if (!got || got->size() != n) return std::nullopt;
    return got;
  }

 private:
  Bytes mem_;
  TagFile* file_ = nullptr;
  uint64_t base_ = 0;
  uint64_t len_ = 0;
};

// Grouping, encryption and data-length bytes that a 2.4 frame puts before its own fields.
size_t addedBytes(uint8_t format) {
  // With format 0x41 this gives 1 + 4 = 5 bytes.
  return ((format & 0x40) ? 1 : 0) + ((format & 0x04) ? 1 : 0) + ((format & 0x01) ? 4 : 0);
}

}  // namespace

// Walks the frames of the tag at `at` and passes the wanted ones to frame(). Whatever was gathered
// before a malformed frame is kept, since the bad cases just return.
void Tags::id3(TagFile& file, uint64_t at) {
  file.seek(at);
  auto header = file.read(10);
  if (!header || header->size() != 10 || std::memcmp(header->data(), "ID3", 3) != 0) return;
  int version = (*header)[3];
  uint8_t flags = (*header)[5];
  uint64_t size = synchsafe(*header, 6);
  if (size == 0) return;

  uint64_t left = file.length() > at + 10 ? file.length() - (at + 10) : 0;
  uint64_t bodyLen = std::min(size, left);
  if (bodyLen == 0) return;
  bool unsynced = version < 4 && (flags & 0x80);
  std::optional<Body> body;
  // Before 2.4 the unsynchronisation covers the whole body, and the offsets used below refer to
  // the decoded bytes, so such a tag has to be loaded whatever its size. In 2.4 it is undone per
  // frame.
  if (unsynced || bodyLen <= kWholeBody) {
    auto bytes = file.read(size);
    if (!bytes || bytes->empty()) return;
    body.emplace(unsynced ? unsync(*bytes) : std::move(*bytes));
  } else {
    body.emplace(file, at + 10, bodyLen);
  }

  size_t idWidth = version == 2 ? 3 : 4;
  uint64_t headerLen = version == 2 ? 6 : 10;
  uint64_t pos = 0;
  if (version >= 3 && (flags & 0x40)) {
    idWidth = 4;
    headerLen = 10;
    if (body->size() < 4) return;
    auto ext = body->slice(0, 4);
    if (!ext) return;
    // The 2.4 size counts its own four bytes and the 2.3 one doesn't: a 2.3 value of 6 puts the
    // first frame at 10, as a 2.4 value of 10 does.
    pos = version == 4 ? synchsafe(*ext, 0) : be32(*ext, 0) + 4;
  }

  while (pos + headerLen <= body->size()) {
    auto h = body->slice(pos, headerLen);
    if (!h) return;
    for (size_t i = 0; i < idWidth; ++i) {
      uint8_t c = (*h)[i];
      // Zero padding after the last frame fails this test, which ends the walk.
      if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return;
    }
    std::string id(h->begin(), h->begin() + static_cast<ptrdiff_t>(idWidth));
    uint64_t frameSize = version == 2 ? (uint64_t{(*h)[3]} << 16 | uint64_t{(*h)[4]} << 8 | (*h)[5])
                         : version == 4 ? synchsafe(*h, 4)
                                        : be32(*h, 4);
    if (frameSize == 0) return;
    uint64_t end = pos + headerLen + frameSize;
    if (end > body->size()) return;
    if (wanted(id)) {
      auto content = body->slice(pos + headerLen, frameSize);
      if (!content) return;
      if (version == 4) {
        uint8_t format = (*h)[9];
        // The clamp keeps erase() in range when a frame is shorter than its flags imply.
        size_t skip = std::min(addedBytes(format), content->size());
        content->erase(content->begin(), content->begin() + static_cast<ptrdiff_t>(skip));
        if (format & 0x02) *content = unsync(*content);
      }
      frame(id, *content);
    }
    pos = end;
  }
}

void Tags::frame(const std::string& id, const Bytes& content) {
  if (content.empty()) return;
  int enc = content[0];
  if (id == "GEOB" || id == "GEO") {
    // The MIME type is single-byte text whatever enc says; only its end offset matters here.
    auto [mime, p1] = cstr(content, 1, false);
    bool wide = enc == 1 || enc == 2;
    auto [name, p2] = cstr(content, p1, wide);
    auto [desc, p3] = cstr(content, p2, wide);
    // The payload is what follows the third terminator. When one is missing, cstr() returns the
    // end of the content and the payload comes out empty.
    raw.push_back(
        {id, text(enc, desc), Bytes(content.begin() + static_cast<ptrdiff_t>(p3), content.end())});
  } else if (id == "TBPM" || id == "TBP") {
    if (bpm) return;
    std::string s = text(enc, Bytes(content.begin() + 1, content.end()));
    // The explicit length keeps the leading NUL in the set; a plain literal would end there and be
    // empty.
    size_t b = s.find_first_not_of(std::string_view("\0 ", 2));
    if (b == std::string::npos) return;
    size_t e = s.find_last_not_of(std::string_view("\0 ", 2));
    bpm = tempo(std::string_view(s).substr(b, e - b + 1));
  } else if (id == "TKEY" || id == "TKE") {
    if (key) return;
    std::string s = text(enc, Bytes(content.begin() + 1, content.end()));
    size_t b = s.find_first_not_of('\0');
    // A frame of nothing but NULs sets an empty key, which still stops later key frames from
    // filling it.
    key = b == std::string::npos ? std::string() : s.substr(b, s.find_last_not_of('\0') - b + 1);
  }
}

Bytes Tags::unsync(const Bytes& in) {
  Bytes out;
  out.reserve(in.size());
  // Looks at the input, not the output, so FF 00 00 becomes FF 00: just the zero right after FF is
  // dropped.
  for (size_t i = 0; i < in.size(); ++i)
    if (!(in[i] == 0x00 && i > 0 && in[i - 1] == 0xFF)) out.push_back(in[i]);
  return out;
}

uint64_t Tags::synchsafe(const Bytes& b, size_t at) {
  // Seven bits per byte: 00 00 02 01 gives 2 * 128 + 1 = 257. The caller makes sure that four
  // bytes exist at `at`.
  return uint64_t{b[at]} << 21 | uint64_t{b[at + 1]} << 14 | uint64_t{b[at + 2]} << 7 | b[at + 3];
}

std::pair<Bytes, size_t> Tags::cstr(const Bytes& b, size_t from, bool wide) {
  auto cut = [&](size_t to, size_t next) {
    return std::pair{
        Bytes(b.begin() + static_cast<ptrdiff_t>(from), b.begin() + static_cast<ptrdiff_t>(to)),
        next};
  };
  if (!wide) {
    for (size_t i = from; i < b.size(); ++i)
      if (b[i] == 0) return cut(i, i + 1);
  } else {
    // Steps by whole units from `from`, so in 41 00 00 42 the two zeros, which belong to different
    // units, don't end the string.
    for (size_t i = from; i + 1 < b.size(); i += 2)
      if (b[i] == 0 && b[i + 1] == 0) return cut(i, i + 2);
  }
  return cut(b.size(), b.size());
}

std::string Tags::text(int encoding, const Bytes& bytes) {
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Malformed UTF-16 gives an empty string, and unknown encoding numbers are read as Latin-1.
  switch (encoding) {
    case 3:
      return Utf::fromUtf8(s);
    case 2:
      return Utf::fromUtf16(s, true).value_or("");
    case 1: {
      // Without a byte-order mark the text is taken as big-endian, UTF-16's default order.
      bool big = true;
      if (s.size() >= 2 && static_cast<uint8_t>(s[0]) == 0xFF &&
          static_cast<uint8_t>(s[1]) == 0xFE) {
        big = false;
        s.remove_prefix(2);
      } else if (s.size() >= 2 && static_cast<uint8_t>(s[0]) == 0xFE &&
                 static_cast<uint8_t>(s[1]) == 0xFF) {
        s.remove_prefix(2);
      }
      return Utf::fromUtf16(s, big).value_or("");
    }
    default:
      return Utf::fromLatin1(s);
  }
}

}  // namespace marovek

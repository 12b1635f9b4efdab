/*
 * Encodes messages as big-endian, four-byte-aligned OSC and decodes packets back. Encoding
 * measures the message first, grows the output once and then fills it through a pointer, so the
 * size pass and the writing pass must agree for each argument type. Decoding walks bundles with an
 * explicit stack and gives each plain message to decode, which splits it into address, type tags
 * and arguments.
 */
#include "tools/core/serato/OSC.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstring>

namespace marovek {

namespace {

// Room for n bytes and at least one NUL, rounded up to four: 3 gives 4, 4 gives 8.
constexpr size_t strSize(size_t n) { return (n + 4) & ~size_t{3}; }

void putBE32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

// Reads bytes as UTF-8, each maximal invalid part replaced by U+FFFD.
std::string utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size() && static_cast<uint8_t>(bytes[i]) < 0x80) ++i;
  // Pure ASCII is copied as it is; otherwise only the part from the first high byte goes through
  // ICU.
  if (i == bytes.size()) return std::string(bytes);
  std::string out(bytes.substr(0, i));
  icu::UnicodeString::fromUTF8(
      icu::StringPiece(bytes.data() + i, static_cast<int32_t>(bytes.size() - i)))
      .toUTF8String(out);
  return out;
}

// One user-perceived character of a valid UTF-8 text at i: a code point with the marks
// that attach to it.
size_t charLength(std::string_view t, size_t i) {
  auto s = reinterpret_cast<const uint8_t*>(t.data());
  int32_t n = static_cast<int32_t>(t.size()), j = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(s, j, n, c);
  // An ASCII byte ends the character without a property lookup, as no ASCII code point is of an
  // attaching class.
  while (j < n && s[j] >= 0x80) {
    // k probes the next code point and j follows only if it attaches, so the one that breaks the
    // loop is not counted.
    int32_t k = j;
    U8_NEXT(s, k, n, c);
    int gcb = u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK);
    if (gcb != U_GCB_EXTEND && gcb != U_GCB_ZWJ && gcb != U_GCB_SPACING_MARK) break;
    j = k;
  }
  return static_cast<size_t>(j) - i;
}

[[noreturn]] void fail(const char* why) { throw OSC::Malformed(why); }

}  // namespace

std::string OSC::str(std::string_view text) {
  std::string out(strSize(text.size()), '\0');
  std::memcpy(out.data(), text.data(), text.size());
  return out;
}

void OSC::encodeTo(const OSCMessage& m, std::string& out) {
  size_t size = strSize(m.address.size()) + strSize(1 + m.args.size());
  for (const auto& a : m.args) {
    switch (a.index()) {
      case 0:
      case 1:
        size += 4;
        break;
      case 2:
        size += strSize(std::get<2>(a).size());
        break;
      default:
        size += 4 + pad4(std::get<3>(a).bytes.size());
        break;
    }
  }
  const size_t start = out.size();
  out.resize(start + size);  // zero filled: every padding byte is already in place
  char* p = out.data() + start;
  std::memcpy(p, m.address.data(), m.address.size());
  p += strSize(m.address.size());
  // Tags and argument bytes are written side by side: tags walks the tag string while p moves past
  // its padded end.
  char* tags = p;
  *tags++ = ',';
  p += strSize(1 + m.args.size());
  // Indexed by the variant's alternative, so it must keep the order of OSCArg.
  static constexpr char TAG[] = {'i', 'f', 's', 'b'};
  for (const auto& a : m.args) {
    *tags++ = TAG[a.index()];
    switch (a.index()) {
      case 0:
        putBE32(p, static_cast<uint32_t>(std::get<0>(a)));
        p += 4;
        break;
      case 1: {
        uint32_t bits;
        float f = std::get<1>(a);
        std::memcpy(&bits, &f, 4);
        putBE32(p, bits);
        p += 4;
        break;
      }
      case 2: {
        const auto& s = std::get<2>(a);
        std::memcpy(p, s.data(), s.size());
        p += strSize(s.size());
        break;
      }
      default: {
        const auto& b = std::get<3>(a).bytes;
        // The prefix holds the unpadded size: a 5-byte blob is sent with length 5 and takes 12
        // bytes in all.
        putBE32(p, static_cast<uint32_t>(b.size()));
        std::memcpy(p + 4, b.data(), b.size());
        p += 4 + pad4(b.size());
        break;
      }
    }
  }
}

std::string OSC::encode(const OSCMessage& m) {
  std::string out;
  encodeTo(m, out);
  return out;
}

std::string OSC::frame(const OSCMessage& m) {
  std::string out;
  encodeTo(m, out);
  out.append(sentinel());
  return out;
}

OSCMessage OSC::decode(std::string_view b) {
  const size_t n = b.size();
  OSCMessage m;
  size_t z = b.find('\0');
  if (z == std::string_view::npos) fail("OSC string not null-terminated");
  m.address = utf8(b.substr(0, z));
  // The first multiple of four past the NUL: z = 7 gives 8, z = 8 gives 12.
  size_t t = (z + 4) & ~size_t{3};
  // An address with no tag string after it is a message without arguments.
  if (t >= n) return m;
  size_t tz = b.find('\0', t);
  if (tz == std::string_view::npos) fail("OSC string not null-terminated");
  const std::string tags = utf8(b.substr(t, tz - t));
  // Uses the raw length, since utf8 may change the size of the text. Four tag bytes, comma
  // included, and their NUL take 8 bytes.
  uint64_t p = t + ((tz - t) & ~size_t{3}) + 4;
  if (tags.empty()) return m;
  if (tags[0] != ',') fail("OSC type-tag string missing leading comma");
  m.args.reserve(tags.size() - 1);
  for (size_t i = 1; i < tags.size();) {
    char tag = tags[i];
    size_t len = 1;
    // A tag counts as a whole visible character: 'i' followed by a combining mark is unsupported,
    // not an int32. Setting tag to 0 forces the default case, and len lets the error show the
    // complete character.
    if (static_cast<uint8_t>(tag) >= 0x80 ||
        (i + 1 < tags.size() && static_cast<uint8_t>(tags[i + 1]) >= 0x80)) {
      len = charLength(tags, i);
      if (len != 1) tag = 0;
    }
    switch (tag) {
      case 'i':
        if (p + 4 > n) fail("int32 truncated");
        m.args.emplace_back(static_cast<int32_t>(be32(b, p)));
        p += 4;
        break;
      case 'f': {
        if (p + 4 > n) fail("float32 truncated");
        uint32_t bits = be32(b, p);
        float f;
        std::memcpy(&f, &bits, 4);
        m.args.emplace_back(f);
        p += 4;
        break;
      }
      case 's': {
        // Missing padding after the previous argument is tolerated, so p can already be past n;
        // that counts as an unterminated string.
        size_t sz = p < n ? b.find('\0', p) : std::string_view::npos;
        if (sz == std::string_view::npos) fail("OSC string not null-terminated");
        m.args.emplace_back(utf8(b.substr(p, sz - p)));
        p += ((sz - p) & ~size_t{3}) + 4;
        break;
      }
      case 'b': {
        if (p + 4 > n) fail("blob length truncated");
        uint64_t len32 = be32(b, p);
        // The sum is 64-bit, so a length near 4 GiB fails this test instead of wrapping round.
        if (p + 4 + len32 > n) fail("blob data truncated");
        m.args.emplace_back(OSCBlob{std::string(b.substr(p + 4, len32))});
        p += 4 + pad4(len32);
        break;
      }
      default:
        throw Malformed("Unsupported OSC type tag '" + tags.substr(i, len) + "'");
    }
    i += len;
  }
  return m;
}

void OSC::decodePacketTo(std::string_view packet, std::vector<OSCMessage>& out) {
  const size_t before = out.size();
  // Bundles nest by walking a stack of open bundles instead of recursing, so a packet built
  // of nested bundles costs memory in proportion to its size, never the call stack.
  struct Open {
    size_t pos, end;
  };
  std::vector<Open> open;
  auto isBundle = [&](size_t at, size_t len) {
    // The length test comes first and keeps memcmp inside the element.
    return len >= 8 && std::memcmp(packet.data() + at, "#bundle", 7) == 0;
  };
  try {
    if (!isBundle(0, packet.size())) {
      out.push_back(decode(packet));
      return;
    }
    // Elements start at offset 16, after the name and the time tag. Below 20 bytes not even one
    // element size fits, so the bundle yields nothing.
    if (packet.size() >= 20) open.push_back({16, packet.size()});
    while (!open.empty()) {
      Open& top = open.back();
      // One to three leftover bytes are ignored. The enclosing bundle then goes on, its pos
      // already past this one.
      if (top.end - top.pos < 4) {
        open.pop_back();
        continue;
      }
      uint64_t size = be32(packet, top.pos);
      top.pos += 4;
      if (size == 0) continue;
      if (top.pos + size > top.end) fail("OSC bundle element size exceeds packet");
      size_t at = top.pos;
      // Must come before the push_back below, which may reallocate the stack and leave top
      // dangling.
      top.pos += size;
      if (isBundle(at, size)) {
        if (size >= 20) open.push_back({at + 16, at + size});
      } else {
        out.push_back(decode(packet.substr(at, size)));
      }
    }
  } catch (...) {
    out.resize(before);
    throw;
  }
}

std::vector<OSCMessage> OSC::decodePacket(std::string_view packet) {
  std::vector<OSCMessage> out;
  decodePacketTo(packet, out);
  return out;
}

}  // namespace marovek

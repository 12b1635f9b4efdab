// Builders of tag bytes for the media tests and a temporary folder to write them into.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace marovek::test {

using Bytes = std::vector<uint8_t>;

// Each appender returns the builder itself, so calls chain in the order the bytes are laid out,
// and the conversion at the end lets a chain stand wherever Bytes is expected.
struct B {
  Bytes b;
  B& s(std::string_view t) {
    b.insert(b.end(), t.begin(), t.end());
    return *this;
  }
  B& u8(int v) {
    b.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  B& raw(const Bytes& x) {
    b.insert(b.end(), x.begin(), x.end());
    return *this;
  }
  // Keeps only the low `n` bytes of `v`, most significant first: be(0x1234, 3) appends 00 12 34.
  B& be(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  B& le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  // Seven bits per byte with the top bit clear, so 28 bits fit and higher ones are dropped: 300 =
  // 2 * 128 + 44 becomes 00 00 02 2C.
  B& sync(uint64_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>((v >> (7 * i)) & 0x7F));
    return *this;
  }
  B& f64(double d) { return be(std::bit_cast<uint64_t>(d), 8); }
  B& f32(float f) { return be(std::bit_cast<uint32_t>(f), 4); }
  operator Bytes() const { return b; }
};

inline Bytes bytes(std::string_view t) { return Bytes(t.begin(), t.end()); }

// ID3 frame: version 2 uses 3-letter ids and 24-bit sizes, 4 synchsafe sizes, 3 plain sizes.
inline Bytes id3Frame(int version, std::string_view id, const Bytes& content, int format = 0) {
  B f;
  f.s(id);
  if (version == 2) return f.be(content.size(), 3).raw(content);
  if (version == 4) {
    f.sync(content.size());
  } else {
    f.be(content.size(), 4);
  }
  return f.u8(0).u8(format).raw(content);
}

// The size counts the body alone, not the ten header bytes before it.
inline Bytes id3Tag(int version, int flags, const Bytes& body) {
  return B().s("ID3").u8(version).u8(0).u8(flags).sync(body.size()).raw(body);
}

// The file name is left empty. `desc` comes already encoded and without its terminator; encodings
// 1 and 2 are UTF-16, so both terminators are two zero bytes there.
inline Bytes geob(const Bytes& desc, const Bytes& data, int enc = 0) {
  B c;
  c.u8(enc).s("application/octet-stream").u8(0);
  bool wide = enc == 1 || enc == 2;
  c.u8(0);
  if (wide) c.u8(0);
  c.raw(desc).u8(0);
  if (wide) c.u8(0);
  return c.raw(data);
}

inline Bytes textFrame(std::string_view text, int enc = 0) { return B().u8(enc).s(text); }

// The size includes the eight header bytes: a 4-byte body gives 12.
inline Bytes atom(std::string_view type, const Bytes& body) {
  return B().be(body.size() + 8, 4).s(type).raw(body);
}

inline Bytes mp4Data(int code, const Bytes& payload) {
  return atom("data", B().u8(0).be(code, 3).be(0, 4).raw(payload));
}

// `data` is appended as it is, so it must already be a whole atom, as mp4Data() builds.
inline Bytes freeform(std::string_view mean, std::string_view name, const Bytes& data) {
  return atom("----", B().raw(atom("mean", B().be(0, 4).s(mean)))
                          .raw(atom("name", B().be(0, 4).s(name)))
                          .raw(data));
}

inline Bytes mp4File(const Bytes& items) {
  Bytes ftyp = atom("ftyp", B().s("M4A ").be(0, 4).s("isomM4A "));
  Bytes meta = atom("meta", B().be(0, 4).raw(atom("ilst", items)));
  return B().raw(ftyp).raw(atom("moov", atom("udta", meta)));
}

// A negative `count` writes the real number of comments; another value is written unchecked, so
// the header can claim 5 where one follows.
inline Bytes vorbisBlock(const std::vector<std::string>& comments, int64_t count = -1) {
  B v;
  v.le(6, 4).s("vendor").le(count < 0 ? comments.size() : static_cast<uint64_t>(count), 4);
  for (const auto& c : comments) v.le(c.size(), 4).s(c);
  return v;
}

// The top bit marks the last block: type 4 becomes 0x84 there.
inline Bytes flacBlock(int type, const Bytes& data, bool last) {
  return B().u8((last ? 0x80 : 0) | type).be(data.size(), 3).raw(data);
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "media-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const Bytes& data) const {
    std::string p = path_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the bytes are flushed before
    // the path is returned.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    return p;
  }

 private:
  std::string path_;
};

}  // namespace marovek::test

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/media/RawTag.h"

namespace marovek {

class TagFile;

// What a file's metadata says: Serato's opaque payloads, the tempo and the key. Reading never
// fails; damaged or unknown data leaves the result empty or partial.
struct Tags {
  std::vector<RawTag> raw;
  std::optional<double> bpm;
  std::optional<std::string> key;

  bool operator==(const Tags&) const = default;

  // Safe on any number of threads at once: no shared state.
  static Tags read(const std::string& path);
  static Tags read(TagFile& file);

  void chunks(TagFile& file, bool big);
  void id3(TagFile& file, uint64_t at);
  void mp4(TagFile& file);
  void flac(TagFile& file, uint64_t at);

  static Bytes b64(std::string_view input);
  static Bytes b64(const Bytes& input);
  static uint64_t be32(const Bytes& data, size_t at);
  static uint64_t le32(const Bytes& data, size_t at);
  static Bytes unsync(const Bytes& bytes);
  static uint64_t synchsafe(const Bytes& bytes, size_t at);
  static std::pair<Bytes, size_t> cstr(const Bytes& bytes, size_t from, bool wide);
  static std::string text(int encoding, const Bytes& bytes);
  // A finite number only when the whole text (up to a NUL) reads as one in the C locale.
  static std::optional<double> tempo(std::string_view text);

 private:
  void frame(const std::string& id, const Bytes& content);
  void atoms(TagFile& file, uint64_t from, uint64_t to, std::vector<std::string>& path);
  void item(const std::string& name, const Bytes& body);
  void vorbis(const Bytes& block);
};

}  // namespace marovek

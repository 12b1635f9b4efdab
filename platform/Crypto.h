#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace marovek {

// Digests, MACs and randomness through OpenSSL's libcrypto. Data is taken as bytes
// (std::span) or as a byte string (std::string_view) interchangeably.
class Crypto {
 public:
  using Md5 = std::array<uint8_t, 16>;
  using Sha256 = std::array<uint8_t, 32>;
  using Bytes = std::span<const uint8_t>;

  static Md5 md5(Bytes data);
  static Md5 md5(std::string_view data) { return md5(bytes(data)); }
  static Sha256 hmacSha256(Bytes key, Bytes data);
  static Sha256 hmacSha256(std::string_view key, std::string_view data) {
    return hmacSha256(bytes(key), bytes(data));
  }

  // Equal length and equal bytes, in time that depends only on the length.
  static bool equal(Bytes a, Bytes b);
  static bool equal(std::string_view a, std::string_view b) { return equal(bytes(a), bytes(b)); }

  // Bytes from the system's secure generator. Throws std::runtime_error if it fails: there
  // is no weaker fallback.
  static void randomBytes(uint8_t* out, size_t n);
  static std::vector<uint8_t> randomBytes(size_t n);

  enum class Case { lower, upper };
  // A random (version 4) UUID, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
  static std::string uuid(Case letters);

  static Bytes bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }
};

}  // namespace marovek

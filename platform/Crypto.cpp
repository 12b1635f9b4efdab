/*
 * Wraps libcrypto's digest, HMAC, comparison and random functions. The digests check both
 * OpenSSL's result and the length written, and throw rather than return a half-filled array. The
 * vector form of randomBytes() and uuid() draw from the pointer form, so its exception passes
 * through them too.
 */
#include "platform/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

namespace marovek {

namespace {

// OpenSSL takes a null pointer for empty input only with a zero length; give it a valid one.
const uint8_t* ptr(Crypto::Bytes b) {
  static const uint8_t empty = 0;
  return b.empty() ? &empty : b.data();
}

}  // namespace

Crypto::Md5 Crypto::md5(Bytes data) {
  Md5 out{};
  unsigned len = 0;
  if (EVP_Digest(ptr(data), data.size(), out.data(), &len, EVP_md5(), nullptr) != 1 ||
      len != out.size())
    throw std::runtime_error("MD5 unavailable");
  return out;
}

Crypto::Sha256 Crypto::hmacSha256(Bytes key, Bytes data) {
  // HMAC() takes the key length as an int, so a longer key would be given a wrong length by the
  // cast below.
  if (key.size() > INT_MAX) throw std::length_error("HMAC key too long");
  Sha256 out{};
  unsigned len = 0;
  if (HMAC(EVP_sha256(), ptr(key), static_cast<int>(key.size()), ptr(data), data.size(), out.data(),
           &len) == nullptr ||
      len != out.size())
    throw std::runtime_error("HMAC-SHA256 unavailable");
  return out;
}

bool Crypto::equal(Bytes a, Bytes b) {
  // Different lengths return at once; only the contents are compared in constant time.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(ptr(a), ptr(b), a.size()) == 0;
}

void Crypto::randomBytes(uint8_t* out, size_t n) {
  while (n > 0) {
    // RAND_bytes() counts in int, so a larger request is filled in several chunks. Zero bytes skip
    // the loop and leave the pointer untouched.
    int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(out, chunk) != 1) throw std::runtime_error("secure random bytes unavailable");
    out += chunk;
    n -= static_cast<size_t>(chunk);
  }
}

std::vector<uint8_t> Crypto::randomBytes(size_t n) {
  std::vector<uint8_t> v(n);
  randomBytes(v.data(), n);
  return v;
}

std::string Crypto::uuid(Case letters) {
  uint8_t b[16];
  randomBytes(b, sizeof b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  // Only the top two bits are fixed: 0xFF becomes 0xBF, so this group starts with 8, 9, a or b.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const char* digits = letters == Case::upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += digits[b[i] >> 4];
    s += digits[b[i] & 0x0F];
  }
  return s;
}

}  // namespace marovek

// Digests and hexadecimal text over OpenSSL's libcrypto.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pg {

inline constexpr std::string_view kHexDigits = "0123456789abcdef";

// Bytes as lower-case hexadecimal digits, two per byte.
std::string toHex(const unsigned char* bytes, size_t n);
// Hexadecimal digits (either case) as bytes; false for an odd length or a
// character that is not a digit.
[[nodiscard]] bool decodeHex(std::string_view hex, std::string& out);
// The 32 bytes of the SHA-256 digest of text.
std::string sha256(std::string_view text);
// The SHA-256 digest of text as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view text);
// A SHA-256 digest fed piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The digest of everything fed, as 64 lower-case hexadecimal digits; the
  // digest is finished by this call.
  std::string hex();

 private:
  void* ctx_;
};

// HMAC-SHA-256 of text under key, as 64 lower-case hexadecimal digits.
std::string hmacSHA256Hex(std::string_view key, std::string_view text);

}  // namespace pg

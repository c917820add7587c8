#include "base/crypto.h"

// SHA-256 goes through libcrypto's own digest functions, not its EVP
// interface: EVP sets up OpenSSL's provider machinery on first use, which
// costs a command about 1.5 ms for a digest of a few hundred bytes. The
// functions are marked deprecated in OpenSSL 3 but are the same code.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace pg {

std::string toHex(const unsigned char* bytes, size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHexDigits[bytes[i] >> 4]);
    out.push_back(kHexDigits[bytes[i] & 15]);
  }
  return out;
}

std::string sha256(std::string_view text) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, text.data(), text.size());
  SHA256_Final(md, &ctx);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

std::string sha256Hex(std::string_view text) {
  std::string d = sha256(text);
  return toHex(reinterpret_cast<const unsigned char*>(d.data()), d.size());
}

Sha256::Sha256() : ctx_(new SHA256_CTX) {
  SHA256_Init(static_cast<SHA256_CTX*>(ctx_));
}

Sha256::~Sha256() {
  delete static_cast<SHA256_CTX*>(ctx_);
}

void Sha256::update(std::string_view bytes) {
  SHA256_Update(static_cast<SHA256_CTX*>(ctx_), bytes.data(), bytes.size());
}

std::string Sha256::hex() {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_Final(md, static_cast<SHA256_CTX*>(ctx_));
  return toHex(md, sizeof md);
}

std::string hmacSHA256Hex(std::string_view key, std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), md, &len);
  return toHex(md, len);
}

bool decodeHex(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

}  // namespace pg

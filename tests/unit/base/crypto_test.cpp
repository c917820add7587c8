// The digests against the published test vectors (FIPS 180-2 for SHA-256,
// RFC 4231 for HMAC-SHA-256), one-shot and fed in uneven pieces.
#include <gtest/gtest.h>

#include <string>

#include "base/crypto.h"

namespace pg {
namespace {

struct Vector {
  std::string text;
  const char* digest;
};

std::vector<Vector> vectors() {
  return {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
}

TEST(Sha256, MatchesThePublishedVectorsWholeAndInPieces) {
  for (const auto& v : vectors()) {
    SCOPED_TRACE(v.text.substr(0, 20));
    EXPECT_EQ(sha256Hex(v.text), v.digest);
    EXPECT_EQ(sha256(v.text).size(), 32u);
    Sha256 h;
    // Pieces of 1, 2, 3, ... bytes cross every block boundary differently.
    for (size_t at = 0, n = 1; at < v.text.size(); at += n, ++n)
      h.update(std::string_view(v.text).substr(at, n));
    EXPECT_EQ(h.hex(), v.digest);
  }
}

TEST(HmacSha256, MatchesTheRfcVectors) {
  EXPECT_EQ(hmacSHA256Hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hmacSHA256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than a block is hashed first.
  EXPECT_EQ(hmacSHA256Hex(std::string(131, '\xaa'),
                          "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

}  // namespace
}  // namespace pg

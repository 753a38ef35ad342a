#include "base/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace brisk::crypto {
namespace {

using namespace std::literals;

TEST(RandomHex, LengthAndAlphabet) {
  for (std::size_t n : {0u, 1u, 16u, 24u}) {
    std::string s = randomHex(n);
    EXPECT_EQ(s.size(), 2 * n);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
  }
  EXPECT_EQ(randomHex().size(), 64u);
}

TEST(RandomHex, DoesNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) seen.insert(randomHex(16));
  EXPECT_EQ(seen.size(), 200u);
}

TEST(SafeEqual, ComparesEveryByte) {
  EXPECT_TRUE(safeEqual("", ""));
  EXPECT_TRUE(safeEqual("secret-passphrase", "secret-passphrase"));
  EXPECT_FALSE(safeEqual("secret-passphrase", "secret-passphrasE"));  // last byte
  EXPECT_FALSE(safeEqual("secret-passphrase", "Secret-passphrase"));  // first byte
  EXPECT_FALSE(safeEqual("secret", "secret-passphrase"));             // prefix
  EXPECT_FALSE(safeEqual("secret-passphrase", ""));
  // A C-string comparison would stop at the NUL and call these equal.
  EXPECT_FALSE(safeEqual("ab\0cd"sv, "ab\0ce"sv));
  EXPECT_TRUE(safeEqual("ab\0cd"sv, "ab\0cd"sv));
}

TEST(S256, MatchesThePkceExampleVector) {
  EXPECT_EQ(s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

struct B64Case {
  std::vector<unsigned char> bytes;
  std::string expected;
};

TEST(Base64Url, NoPaddingAndUrlAlphabet) {
  auto bytesOf = [](std::string_view s) { return std::vector<unsigned char>(s.begin(), s.end()); };
  const B64Case cases[] = {
      {{}, ""},
      {bytesOf("f"), "Zg"},
      {bytesOf("fo"), "Zm8"},
      {bytesOf("foo"), "Zm9v"},
      {bytesOf("foob"), "Zm9vYg"},
      {bytesOf("fooba"), "Zm9vYmE"},
      {bytesOf("foobar"), "Zm9vYmFy"},
      {{0x00}, "AA"},
      {{0xFF}, "_w"},
      {{0xFB, 0xFF}, "-_8"},  // '+' and '/' in the standard alphabet
      {{0xFF, 0xFF, 0xFF}, "____"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Url(c.bytes.data(), c.bytes.size()), c.expected) << c.expected;
  }
}

// RFC 4231 test cases 1, 2 and 6 (a key longer than the block is hashed first).
TEST(Hmac, Rfc4231Vectors) {
  struct Case {
    std::string key, data, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hmacSha256Hex(c.key, c.data), c.mac);
    HmacSha256 mac(c.key);
    EXPECT_EQ(mac.hex(c.data), c.mac);
    EXPECT_EQ(mac.hex(c.data), c.mac) << "a second use of the same state";
  }
}

}  // namespace
}  // namespace brisk::crypto

/*
 * Checks the digests, HMAC, AES-GCM, random bytes and the hex and Base64 codecs against fixed
 * expected values, then against inputs they must refuse. The random source is replaced through its
 * seam to force a failure. Tests share no state, so they can run in any order.
 */
#include "internal/base/crypto.h"

#include <cstring>

#include <gtest/gtest.h>

#include "internal/base/base_seams.h"
#include "internal/base/encoding.h"

namespace base {
namespace {

// Runs the same checks for each algorithm, so the one-shot function and the streaming Hash must
// agree with the fixed digest and with each other.
TEST(DigestTest, KnownVectorsOneShotAndStreaming) {
  struct Case {
    HashAlgorithm algo;
    std::string (*one_shot)(std::string_view);
    const char* abc_hex;
  } cases[] = {
      {HashAlgorithm::kSHA1, &SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {HashAlgorithm::kSHA256, &SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {HashAlgorithm::kSHA512, &SHA512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
       "454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexEncode(c.one_shot("abc")), c.abc_hex);
    Hash h(c.algo);
    h.Update("a");
    // An empty update between two pieces must leave the digest unchanged.
    h.Update("");
    h.Update("bc");
    EXPECT_EQ(HexEncode(h.Sum()), c.abc_hex);
    // Sum does not end the hash; Reset starts over.
    h.Update("d");
    // The hash still holds "abc" after Sum, so adding "d" must give the digest of "abcd".
    EXPECT_EQ(h.Sum(), c.one_shot("abcd"));
    h.Reset();
    h.Update("abc");
    EXPECT_EQ(HexEncode(h.Sum()), c.abc_hex);
  }
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HmacTest, Rfc4231Vectors) {
  EXPECT_EQ(HexEncode(HMACSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than the block is hashed first (test case 6).
  EXPECT_EQ(HexEncode(HMACSHA256(std::string(131, '\xaa'),
                                 "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // An empty key is accepted and still gives a full 32-byte result.
  EXPECT_EQ(HMACSHA256("", "x").size(), kSHA256Size);
}

TEST(ConstantTimeEqualTest, LengthsAndBytes) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  // The explicit length 3 keeps the zero byte and what follows it. A comparison that stopped at
  // the zero byte would see "a" twice and call them equal.
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(AesGcmTest, KnownVectorRoundTripAndTampering) {
  auto gcm = AESGCM::New(std::string(32, '\0'));
  ASSERT_TRUE(gcm.has_value());
  std::string nonce(12, '\0');
  // GCM test cases 13 and 14 (zero key, zero nonce).
  EXPECT_EQ(HexEncode(gcm->Seal(nonce, "", "").value()), "530f8afbc74536b9a963b4f1c4cb738b");
  // Sixteen plaintext bytes give 32 output bytes: the first 32 hex digits are ciphertext, the last
  // 32 the tag. The empty plaintext above gives the tag alone.
  EXPECT_EQ(HexEncode(gcm->Seal(nonce, std::string(16, '\0'), "").value()),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

  auto key = AESGCM::New(std::string(32, 'k'));
  std::string n2(12, 'n');
  std::string sealed = key->Seal(n2, "payload", "aad").value();
  ASSERT_EQ(sealed.size(), 7 + AESGCM::kTagSize);
  EXPECT_EQ(key->Open(n2, sealed, "aad").value(), "payload");

  std::string flipped = sealed;
  flipped[0] ^= 1;
  // Each entry spoils one thing: a ciphertext bit, the additional data, the nonce, or the length.
  // The 15-byte and empty inputs are too short to hold a tag, yet must give the same message as a
  // failed tag check.
  struct Bad {
    std::string nonce, sealed, aad;
  } bad[] = {{n2, flipped, "aad"}, {n2, sealed, "aaD"}, {std::string(12, 'm'), sealed, "aad"},
             {n2, sealed.substr(0, 15), "aad"}, {n2, "", "aad"}};
  for (const auto& b : bad) {
    auto r = key->Open(b.nonce, b.sealed, b.aad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "cipher: message authentication failed");
  }
  EXPECT_FALSE(AESGCM::New(std::string(31, 'k')).has_value());
  // A nonce of 5 bytes instead of 12 is refused before any encryption.
  EXPECT_FALSE(key->Seal("short", "x", "").has_value());
}

TEST(RandomBytesTest, UsesSeamAndReturnsItsError) {
  auto r = RandomBytes(32);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 32u);
  // A buffer left unfilled would still be all zeros; 32 random bytes match that with a chance of
  // only 1 in 2^256.
  EXPECT_NE(*r, std::string(32, '\0'));

  Error boom = Error::New("entropy gone");
  // From here RandomRead always fails with boom, and RandomBytes must pass on that very error.
  ScopedOverride o(RandomRead, [&](std::span<uint8_t>) { return boom; });
  auto failed = RandomBytes(8);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(Is(failed.error(), boom));
}

TEST(HexTest, EncodeDecode) {
  // The length is given because the first byte is zero, and a plain C string would end there.
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(HexDecode("00FFab").value(), std::string("\x00\xff\xab", 3));
  EXPECT_EQ(HexDecode("").value(), "");
  // An odd number of digits leaves half a byte, and "zz" has no hex digits.
  EXPECT_FALSE(HexDecode("abc").has_value());
  EXPECT_FALSE(HexDecode("zz").has_value());
}

TEST(Base64Test, FormsAndStrictness) {
  // RFC 4648 section 10 vectors.
  const char* in[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
  const char* std_out[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  for (size_t i = 0; i < std::size(in); i++) {
    EXPECT_EQ(Base64StdEncode(in[i]), std_out[i]);
    EXPECT_EQ(Base64StdDecode(std_out[i]).value(), in[i]);
    // Removing the padding from the standard form gives the raw form, as "Zg==" becomes "Zg". None
    // of these outputs contains +, /, - or _, so both raw alphabets can share them.
    std::string raw = std_out[i];
    while (!raw.empty() && raw.back() == '=') raw.pop_back();
    EXPECT_EQ(Base64RawURLEncode(in[i]), raw);
    EXPECT_EQ(Base64RawURLDecode(raw).value(), in[i]);
    EXPECT_EQ(Base64RawStdDecode(raw).value(), in[i]);
  }
  // These bits split into the 6-bit values 62, 63, 62, 63, the two places where the alphabets
  // differ, so each decoder must refuse the other's text.
  std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(Base64StdEncode(bytes), "+/+/");
  EXPECT_EQ(Base64URLEncode(bytes), "-_-_");
  EXPECT_EQ(Base64RawURLDecode("-_-_").value(), bytes);
  EXPECT_FALSE(Base64RawURLDecode("+/+/").has_value());
  EXPECT_FALSE(Base64StdDecode("-_-_").has_value());

  // Unpadded decoders refuse any padding; padded ones require it.
  for (const char* bad : {"Zg==", "Zg=", "Zm8=", "=", "Z"}) {
    EXPECT_FALSE(Base64RawURLDecode(bad).has_value()) << bad;
  }
  // In turn: no padding, too little, too much, a single character before padding, padding inside a
  // group, padding after a full group, and a character outside the alphabet.
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "Zm=9", "Zm9v=", "Zm9v!A=="}) {
    EXPECT_FALSE(Base64StdDecode(bad).has_value()) << bad;
  }
  // Line breaks inside the text are skipped, not refused.
  EXPECT_EQ(Base64StdDecode("Zm9v\r\nYmFy").value(), "foobar");
  EXPECT_EQ(Base64URLDecode("Zg==").value(), "f");
}

}  // namespace
}  // namespace base

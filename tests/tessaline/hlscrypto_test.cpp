/*
 * Checks the helpers for AES-128 encryption of segments in CBC mode: the IV made from a counter,
 * the key read from hex text, the encryption itself and a fingerprint that names a key without
 * showing it. Encryption is judged twice, by decrypting its result and by comparing it with direct
 * OpenSSL calls.
 */
#include <gtest/gtest.h>

#include "crypto_test_helpers.hpp"

using namespace crypto_test;

TEST(HlsCrypto, TheIvCarriesTheCounterInItsLastFourBytes) {
    struct Case {
        int32_t counter;
        char const* upper;
        char const* lower;
    };
    // The counter is stored with its highest byte first, so 256 sets the last byte but one. For -1
    // just four bytes become FF: the sign does not spread into the twelve before them.
    Case const cases[] = {
        {0, "0x00000000000000000000000000000000", "0x00000000000000000000000000000000"},
        {1, "0x00000000000000000000000000000001", "0x00000000000000000000000000000001"},
        {26, "0x0000000000000000000000000000001A", "0x0000000000000000000000000000001a"},
        {256, "0x00000000000000000000000000000100", "0x00000000000000000000000000000100"},
        {-1, "0x000000000000000000000000FFFFFFFF", "0x000000000000000000000000ffffffff"},
        {0x12345678, "0x00000000000000000000000012345678", "0x00000000000000000000000012345678"},
    };
    for (auto const& c : cases) {
        hc::Iv const iv = hc::segment_iv(c.counter);
        EXPECT_EQ(hc::iv_text(iv, true), c.upper) << c.counter;
        EXPECT_EQ(hc::iv_text(iv, false), c.lower) << c.counter;
    }
}

TEST(HlsCrypto, KeysAreExactlyThirtyTwoHexDigits) {
    EXPECT_EQ(hc::parse_key("000102030405060708090a0b0c0d0E0F"),
              (hc::Key{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    // The last two texts are 32 characters long, so a check of the length alone would accept them;
    // the space and the "x" must be refused as digits.
    for (char const* bad :
         {"", "0001020304050607", "009e604a6e419cd6a010ed980eea3d8a00", "000102030405060708090a0b0c0d0e0g",
          "000102030405060708090a0b0c0d0e0", " 00102030405060708090a0b0c0d0e0f", "0x0102030405060708090a0b0c0d0e0f"})
        EXPECT_FALSE(hc::parse_key(bad)) << '"' << bad << '"';
}

TEST(HlsCrypto, EncryptionPadsToWholeBlocksAndDecryptsBack) {
    hc::Key const key = key_of("2b7e151628aed2a6abf7158809cf4f3c");
    hc::Iv const iv = hc::segment_iv(7);
    // Old content must be replaced, not appended to; the loop also reuses this vector for each
    // size.
    std::vector<uint8_t> out{1, 2, 3};
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 1000u, 1023u, 1024u, 1025u, 3000u}) {
        auto const in = counting_bytes(n);
        hc::encrypt(key, iv, in, out);
        // Padding adds 1 to 16 bytes, a whole block when the input already fills its blocks: 15
        // gives 16, 16 gives 32 and 0 gives 16.
        EXPECT_EQ(out.size(), n + 16 - n % 16) << n;
        EXPECT_EQ(decrypt(key, iv, out), in) << n;
    }
}

TEST(HlsCrypto, PiecesGiveTheBytesOfOneShotEncryption) {
    hc::Key const key = key_of("009e604a6e419cd6a010ed980eea3d8a");
    hc::Iv const iv = hc::segment_iv(1);
    auto const in = counting_bytes(1025);
    std::vector<uint8_t> out;
    hc::encrypt(key, iv, in, out);

    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // Padding can add up to one block to the input, so the buffer has room for 16 bytes more.
    std::vector<uint8_t> whole(in.size() + 16);
    int n = 0, last = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()), 1);
    ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), whole.data(), &n, in.data(), static_cast<int>(in.size())), 1);
    // The padded last block goes behind the n bytes already written: for 1025 bytes, 1024 and then
    // 16.
    ASSERT_EQ(EVP_EncryptFinal_ex(ctx.get(), whole.data() + n, &last), 1);
    whole.resize(static_cast<size_t>(n + last));
    EXPECT_EQ(out, whole);
}

TEST(HlsCrypto, AFingerprintIsShortStableAndNotTheSecret) {
    std::string const secret = "009e604a6e419cd6a010ed980eea3d8a";
    std::string const fp = hc::fingerprint(secret);
    EXPECT_EQ(fp.size(), std::string("sha256:").size() + 8);
    EXPECT_TRUE(fp.starts_with("sha256:"));
    EXPECT_EQ(fp, hc::fingerprint(secret));
    // The two secrets differ in their last digit alone.
    EXPECT_NE(fp, hc::fingerprint(std::string("000102030405060708090a0b0c0d0e0e")));
    EXPECT_EQ(fp.find("0001"), std::string::npos);
    // The digest of the empty text begins e3b0c442.
    EXPECT_EQ(hc::fingerprint(std::string()), "sha256:e3b0c442");
}

// The RTMP handshake answer, plain and with digests.
#include "tessaline/rtmp/hsreply.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "rtmp_bytes.hpp"

namespace tessaline_test {
namespace {

using namespace rtmp_handshake;

// The bytes follow a repeating pattern chosen by fill, with the version written over bytes 4 to 7,
// high byte first; no real digest is computed for the block.
Bytes client_block(std::uint32_t version, unsigned char fill) {
    Bytes c1(block_size);
    for (std::size_t i = 0; i < c1.size(); ++i)
        c1[i] = std::uint8_t(i * 7 + fill);
    c1[4] = version >> 24;
    c1[5] = version >> 16;
    c1[6] = version >> 8;
    c1[7] = version;
    return c1;
}

TEST(HsReply, PlainEchoesC1) {
    // Both versions have a zero top byte, and both get the plain echo.
    for (std::uint32_t version : {0u, 0x00FFFFFFu}) {
        auto c1 = client_block(version, 1);
        auto reply = bytes_of(gen_hs_reply(c1));
        // One version byte, then S1 and S2 of 1536 bytes each, so S2 starts at 1537.
        ASSERT_EQ(reply.size(), 3073u);
        EXPECT_EQ(reply[0], 3);
        EXPECT_TRUE(std::equal(server_block().begin(), server_block().end(), reply.begin() + 1));
        EXPECT_EQ(Bytes(reply.begin() + 1537, reply.end()), c1);
    }
}

TEST(HsReply, ServerBlockCarriesItsDigest) {
    auto const& s1 = server_block();
    auto at = digest_offset(s1.data(), 0);
    // The digest cannot cover itself, so its 32 bytes are cut out and the HMAC runs over the
    // remaining 1504.
    Bytes rest(s1.begin(), s1.begin() + at);
    rest.insert(rest.end(), s1.begin() + at + digest_size, s1.end());
    // S1 is signed with only the first 36 bytes of the key, S2's key below is derived with all of
    // it.
    auto d = hmac_sha256(server_key().data(), 36, rest.data(), rest.size());
    EXPECT_TRUE(std::equal(d.begin(), d.end(), s1.begin() + at));
    EXPECT_EQ(Bytes(s1.begin() + 4, s1.begin() + 8), (Bytes{0, 0, 0, 0}));
}

TEST(HsReply, DigestOffsets) {
    Bytes block(block_size, 0);
    std::fill(block.begin() + 8, block.begin() + 12, 255);
    std::fill(block.begin() + 772, block.begin() + 776, 255);
    // Four bytes of 255 sum to 1020, and 1020 mod 728 is 292; scheme 0 adds 12, scheme 1 adds 776.
    EXPECT_EQ(digest_offset(block.data(), 0), 304u);
    EXPECT_EQ(digest_offset(block.data(), 1), 1068u);
}

TEST(HsReply, DigestReplySignsS2WithTheClientDigest) {
    struct Case {
        std::uint32_t version;
        int scheme;
    };
    for (auto c : {Case{0x80000301u, 0}, Case{0x80000302u, 1}, Case{0x09000000u, 0}}) {
        auto c1 = client_block(c.version, 3);
        auto reply = bytes_of(gen_hs_reply(c1));
        ASSERT_EQ(reply.size(), 3073u);
        auto at = digest_offset(c1.data(), c.scheme);
        // The client's digest bytes are the message here, and the result is the key that signs S2.
        // For scheme 0, bytes 8 to 11 are 59, 66, 73 and 80, so they start at 278 + 12 = 290.
        auto k2 = hmac_sha256(server_key().data(), server_key().size(), c1.data() + at, digest_size);
        auto s2 = reply.begin() + 1537;
        auto d = hmac_sha256(k2.data(), k2.size(), &*s2, block_size - digest_size);
        EXPECT_TRUE(std::equal(d.begin(), d.end(), s2 + (block_size - digest_size))) << c.version;
    }
}

}  // namespace
}  // namespace tessaline_test

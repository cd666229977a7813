// Builds the server's RTMP handshake answer, plain or with digests.
#include "tessaline/rtmp/hsreply.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <cstring>

namespace rtmp_handshake {

// Answers an RTMP client's C1 with one buffer: a version byte of 3, a server block that stays the
// same for the life of the process, and a last block that depends on C1's fifth byte. Zero there
// gets C1 echoed; another value gets random bytes signed with a key derived from the digest inside
// C1. A digest's place is computed from four bytes of its own block: 200, 200, 200, 200 under
// scheme 0 sum to 800, 800 % 728 is 72, and the digest starts at 72 + 8 + 4 = 84.
std::size_t digest_offset(unsigned char const* block, int scheme) {
    std::size_t base = scheme == 0 ? 8 : 772;
    std::size_t sum = block[base] + block[base + 1] + block[base + 2] + block[base + 3];
    return sum % 728 + base + 4;
}

std::array<unsigned char, digest_size> hmac_sha256(unsigned char const* key, std::size_t key_size,
                                                   unsigned char const* data, std::size_t size) {
    std::array<unsigned char, digest_size> out{};
    unsigned len = 0;
    HMAC(EVP_sha256(), key, int(key_size), data, size, out.data(), &len);
    return out;
}

// The key players use to check a server's digest: the protocol fixes it, it is no secret.
std::array<unsigned char, 68> const& server_key() {
    static std::array<unsigned char, 68> const key = [] {
        std::array<unsigned char, 68> k{};
        static char const text[] = "Genuine Adobe Flash Media Server 001";
        static unsigned char const tail[32] = {0xF0, 0xEE, 0xC2, 0x4A, 0x80, 0x68, 0xBE, 0xE8, 0x2E, 0x00, 0xD0,
                                               0xD1, 0x02, 0x9E, 0x7E, 0x57, 0x6E, 0xEC, 0x5D, 0x2D, 0x29, 0x80,
                                               0x6F, 0xAB, 0x93, 0xB8, 0xE6, 0x36, 0xCF, 0xEB, 0x31, 0xAE};
        // Takes the 36 characters without their terminator, so the tail follows the text directly.
        std::memcpy(k.data(), text, 36);
        std::memcpy(k.data() + 36, tail, 32);
        return k;
    }();
    return key;
}

// Filled once from a fixed sequence, then signed where its own bytes 8-11 point.
std::array<unsigned char, block_size> const& server_block() {
    static std::array<unsigned char, block_size> const block = [] {
        std::array<unsigned char, block_size> b{};
        std::uint32_t x = 0x7E55A11E;
        for (std::size_t i = 8; i < block_size; ++i) {
            x = x * 1664525u + 1013904223u;
            b[i] = x >> 24;
        }
        b[0] = 0x00, b[1] = 0x00, b[2] = 0x0B, b[3] = 0xB8;
        // The fill has to come first, since bytes 8 to 11 choose the offset; the smallest result
        // is 12, so the digest never overwrites them.
        std::size_t at = digest_offset(b.data(), 0);
        // A digest cannot cover itself, so the HMAC runs over the bytes before and after its slot,
        // joined, with the 36 text characters as key.
        std::vector<unsigned char> rest(b.begin(), b.begin() + at);
        rest.insert(rest.end(), b.begin() + at + digest_size, b.end());
        auto d = hmac_sha256(server_key().data(), 36, rest.data(), rest.size());
        std::memcpy(b.data() + at, d.data(), digest_size);
        return b;
    }();
    return block;
}

}  // namespace rtmp_handshake

IBuffer::sptr gen_hs_reply(std::vector<unsigned char> const& c1) {
    using namespace rtmp_handshake;
    std::vector<unsigned char> out;
    out.reserve(1 + 2 * block_size);
    out.push_back(3);
    out.insert(out.end(), server_block().begin(), server_block().end());
    // C1 must hold at least block_size bytes, as the echo copies that many.
    if (c1.at(4) == 0) {
        out.insert(out.end(), c1.begin(), c1.begin() + block_size);
        return DynamicBuffer::copy_of(out.data(), out.size());
    }
    std::uint32_t version = (std::uint32_t(c1[4]) << 24) | (c1[5] << 16) | (c1[6] << 8) | c1[7];
    // Bytes 80 00 03 02 read as 0x80000302, just above the limit, and select scheme 1.
    std::size_t at = digest_offset(c1.data(), version <= 0x80000301u ? 0 : 1);
    auto k2 = hmac_sha256(server_key().data(), server_key().size(), c1.data() + at, digest_size);
    std::size_t s2 = out.size();
    for (std::size_t i = 0; i < block_size - digest_size; ++i)
        out.push_back(std::rand() & 0xFF);
    // Signs the random part alone, so it runs before the digest is appended.
    auto d = hmac_sha256(k2.data(), k2.size(), out.data() + s2, block_size - digest_size);
    out.insert(out.end(), d.begin(), d.end());
    return DynamicBuffer::copy_of(out.data(), out.size());
}

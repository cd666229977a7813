// The server side of the RTMP handshake: S0+S1+S2 for a client's C1.
#pragma once

#include "tessaline/rtmp/dynamicbuffer.hpp"

#include <array>
#include <vector>

// The server's handshake answer S0+S1+S2 (3073 bytes) for a client's C1: a plain echo
// for clients whose version byte is zero, the digest form for the others.
IBuffer::sptr gen_hs_reply(std::vector<unsigned char> const& c1);

namespace rtmp_handshake {

constexpr std::size_t block_size = 1536;
constexpr std::size_t digest_size = 32;

// Where a 1536-byte block carries its digest: scheme 0 counts from bytes 8-11, scheme 1
// from bytes 772-775.
std::size_t digest_offset(unsigned char const* block, int scheme);

std::array<unsigned char, digest_size> hmac_sha256(unsigned char const* key, std::size_t key_size,
                                                   unsigned char const* data, std::size_t size);

// The 68-byte server key; its first 36 bytes key the digest of S1.
std::array<unsigned char, 68> const& server_key();

// S1, the same in every answer.
std::array<unsigned char, block_size> const& server_block();

}  // namespace rtmp_handshake

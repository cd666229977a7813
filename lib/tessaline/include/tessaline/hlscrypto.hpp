// AES-128 for HLS segments: keys, the segment-counter IV and CBC encryption of one segment.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// AES-128 for HLS segments ("METHOD=AES-128"): keys, the segment-counter IV and the
// CBC encryption of one segment, shared by the filters that encrypt.
namespace zq::korvalis::tessaline::hlscrypto {

using Key = std::array<uint8_t, 16>;
using Iv = std::array<uint8_t, 16>;

// Twelve zero bytes, then the segment counter as a 32-bit big-endian number.
Iv segment_iv(int32_t counter);

// "0x" followed by the 32 hexadecimal digits of the IV, most significant first.
std::string iv_text(Iv const& iv, bool upper_case);

// The key written as exactly 32 hexadecimal digits (either case); nothing for any other
// text.
std::optional<Key> parse_key(std::string_view hex);

// Names a secret in log lines without revealing it: "sha256:" and the first eight
// hexadecimal digits of its SHA-256 digest.
std::string fingerprint(std::span<uint8_t const> secret);
std::string fingerprint(std::string_view secret);

// AES-128-CBC with PKCS#7 padding, from a fresh cipher context: out receives the
// encryption of in (a whole block more when in fills whole blocks, 16 bytes for an
// empty input). Its old content is dropped, its storage reused. A failure of the
// cipher throws std::runtime_error "encrypt error ".
void encrypt(Key const& key, Iv const& iv, std::span<uint8_t const> in, std::vector<uint8_t>& out);

}  // namespace zq::korvalis::tessaline::hlscrypto

// AES-128 for HLS segments: keys, the segment-counter IV and CBC encryption of one segment.
#include "tessaline/hlscrypto.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

namespace zq::korvalis::tessaline::hlscrypto {

namespace {

// The cipher works through the segment in pieces of this size.
constexpr size_t piece_size = 1024;

// Takes both letter cases and returns -1 for anything else. The cast to unsigned char is needed
// because tolower is undefined for negative char values.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::string hex(std::span<uint8_t const> bytes, bool upper_case) {
    char const* digits = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

[[noreturn]] void encrypt_error() {
    throw std::runtime_error("encrypt error ");
}

}  // namespace

// The counter goes big-endian into the last four bytes and the rest stay zero: 258 ends in 00 00
// 01 02.
Iv segment_iv(int32_t counter) {
    Iv iv{};
    // Unsigned, so that a negative counter shifts as a plain bit pattern: -1 fills the four bytes
    // with 0xff.
    auto const c = static_cast<uint32_t>(counter);
    for (int i = 0; i < 4; ++i)
        iv[12 + i] = static_cast<uint8_t>(c >> (24 - 8 * i));
    return iv;
}

std::string iv_text(Iv const& iv, bool upper_case) {
    return "0x" + hex(iv, upper_case);
}

// All or nothing: the text must be exactly two hex digits for each key byte, so a "0x" prefix, a
// space or a short key gives nullopt.
std::optional<Key> parse_key(std::string_view text) {
    Key key{};
    if (text.size() != key.size() * 2)
        return std::nullopt;
    for (size_t i = 0; i < key.size(); ++i) {
        int const high = hex_value(text[2 * i]);
        int const low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        key[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return key;
}

// Stands for a secret in text without containing it: the first four bytes of its SHA-256 as eight
// hex digits. A failed digest gives "sha256:?" instead of an exception.
std::string fingerprint(std::span<uint8_t const> secret) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(secret.data(), secret.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 4)
        return "sha256:?";
    return "sha256:" + hex(std::span<uint8_t const>(digest, 4), false);
}

std::string fingerprint(std::string_view secret) {
    return fingerprint(std::span<uint8_t const>(reinterpret_cast<uint8_t const*>(secret.data()), secret.size()));
}

void encrypt(Key const& key, Iv const& iv, std::span<uint8_t const> in, std::vector<uint8_t>& out) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1)
        encrypt_error();
    // Earlier content is replaced, so in must not be a view of out. Padding adds 1 to 16 bytes,
    // which the reserve covers: 1024 bytes become 1040, and empty input becomes 16.
    out.clear();
    out.reserve(in.size() + 16);
    // Larger than a piece because an update can also release bytes the cipher held back from the
    // one before.
    unsigned char step[piece_size + 32];
    int produced = 0;
    for (size_t at = 0; at < in.size(); at += piece_size) {
        size_t const n = std::min(piece_size, in.size() - at);
        if (EVP_EncryptUpdate(ctx.get(), step, &produced, in.data() + at, static_cast<int>(n)) != 1)
            encrypt_error();
        out.insert(out.end(), step, step + produced);
    }
    // Writes the last, padded block; without it the end of the segment would be missing and
    // decryption would fail.
    if (EVP_EncryptFinal_ex(ctx.get(), step, &produced) != 1)
        encrypt_error();
    out.insert(out.end(), step, step + produced);
}

}  // namespace zq::korvalis::tessaline::hlscrypto

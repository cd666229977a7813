#pragma once

// Helpers of the encryption tests: the reverse of the segment encryption, made with
// OpenSSL directly, and keys written as text.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessaline/hlscrypto.hpp"

namespace crypto_test {

namespace hc = zq::korvalis::tessaline::hlscrypto;

// AES-128-CBC decryption with the PKCS#7 padding removed; nothing when the bytes do not
// decrypt to a well-padded text.
inline std::optional<std::vector<uint8_t>> decrypt(hc::Key const& key, hc::Iv const& iv,
                                                   std::vector<uint8_t> const& in) {
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::vector<uint8_t> out(in.size() + 16);
    int n = 0, last = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &last) != 1)
        return std::nullopt;
    out.resize(static_cast<size_t>(n + last));
    return out;
}

inline hc::Key key_of(std::string const& hex) {
    return hc::parse_key(hex).value();
}

// Bytes 0, 1, 2 ... wrapping at 256.
inline std::vector<uint8_t> counting_bytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i);
    return v;
}

}  // namespace crypto_test

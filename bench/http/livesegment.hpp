// The bytes of a live benchmark's segment, made from its name alone: the server writes
// them and a player checks what it was sent against them, with nothing shared but the name.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace livesegment {

// A stream of bytes seeded by a name ("hd/1714554000000.ts"): splitmix64 over the
// name's FNV-1a hash, eight bytes a step, little end first.
class Bytes {
public:
    explicit Bytes(std::string_view name) {
        _state = 0xcbf29ce484222325ULL;
        for (char const c : name)
            _state = (_state ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    }

    // The next n bytes of the stream.
    void fill(char* out, size_t n) {
        for (; n > 0 && _left > 0; --n)
            *out++ = take();
        for (; n >= 8; n -= 8, out += 8) {
            uint64_t w = step();
            for (int i = 0; i < 8; ++i, w >>= 8)
                out[i] = static_cast<char>(w);
        }
        for (; n > 0; --n)
            *out++ = next();
    }

    // True when the bytes given are the next ones of the stream.
    bool matches(char const* p, size_t n) {
        bool same = true;
        char expected[16384];
        while (n > 0) {
            size_t const k = std::min(n, sizeof expected);
            fill(expected, k);
            same &= std::memcmp(p, expected, k) == 0;
            p += k;
            n -= k;
        }
        return same;
    }

private:
    uint64_t step() {
        _state += 0x9e3779b97f4a7c15ULL;
        uint64_t z = _state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

    char take() {
        --_left;
        char const b = static_cast<char>(_word);
        _word >>= 8;
        return b;
    }

    char next() {
        if (_left == 0) {
            _word = step();
            _left = 8;
        }
        return take();
    }

    uint64_t _state;
    uint64_t _word = 0;
    int _left = 0;
};

}  // namespace livesegment

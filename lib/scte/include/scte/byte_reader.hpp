// A bounds-checked big-endian reader for decoding SCTE messages from untrusted bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace scte {

// Big-endian reader over bytes that came from outside. Every read is checked
// against the current limit, which a Window can narrow to one structure (a
// section, a descriptor loop, one descriptor) so that no field is ever taken
// from the bytes of its neighbour.
class ByteReader {
public:
    // Thrown when a structure ends before its fields do; the text names the
    // structure ("Section is truncated").
    struct Incomplete : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    // Narrows the reader to the next `size` bytes until the window is closed
    // or destroyed. close() moves the reader to the window's end; destroying
    // an unclosed window (on an exception) keeps the reader where it stopped.
    class Window {
    public:
        Window(ByteReader& reader, size_t size, char const* what);
        Window(Window const&) = delete;
        Window& operator=(Window const&) = delete;
        ~Window();
        void close();

    private:
        ByteReader& _reader;
        uint8_t const* _saved_end;
        char const* _saved_what;
        bool _open = true;
    };

    ByteReader(uint8_t const* data, size_t size, char const* what);

    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    // An unsigned big-endian number of `count` bytes (at most 8).
    uint64_t number(size_t count);
    std::vector<uint8_t> bytes(size_t count);
    void skip(size_t count);

    size_t consumed() const { return static_cast<size_t>(_pos - _begin); }
    size_t remaining() const { return static_cast<size_t>(_end - _pos); }

private:
    void require(size_t count) const;

    uint8_t const* _begin;
    uint8_t const* _pos;
    uint8_t const* _end;
    char const* _what;
};

}  // namespace scte

// The bounds-checked big-endian reader and its windows.
#include "scte/byte_reader.hpp"

namespace scte {

// Reads big-endian numbers and byte runs from memory it does not own, checking the bytes left
// before each read, so a short input throws Incomplete with the position unmoved. A Window narrows
// the end and the error name to a nested structure, then restores both. Null data gives an empty
// reader whatever the size.
ByteReader::ByteReader(uint8_t const* data, size_t size, char const* what)
    : _begin(data), _pos(data), _end(data + (data ? size : 0)), _what(what) {}

void ByteReader::require(size_t count) const {
    if (count > remaining())
        throw Incomplete(std::string(_what) + " is truncated");
}

uint8_t ByteReader::u8() {
    return static_cast<uint8_t>(number(1));
}

uint16_t ByteReader::u16() {
    return static_cast<uint16_t>(number(2));
}

uint32_t ByteReader::u32() {
    return static_cast<uint32_t>(number(4));
}

// Each byte shifts the earlier ones up by eight bits, so 0x12 0x34 gives 0x1234.
uint64_t ByteReader::number(size_t count) {
    require(count);
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i)
        value = (value << 8) | *_pos++;
    return value;
}

std::vector<uint8_t> ByteReader::bytes(size_t count) {
    require(count);
    std::vector<uint8_t> out(_pos, _pos + count);
    _pos += count;
    return out;
}

void ByteReader::skip(size_t count) {
    require(count);
    _pos += count;
}

ByteReader::Window::Window(ByteReader& reader, size_t size, char const* what)
    : _reader(reader), _saved_end(reader._end), _saved_what(reader._what) {
    reader.require(size);
    reader._end = reader._pos + size;
    reader._what = what;
}

ByteReader::Window::~Window() {
    if (_open) {
        _reader._end = _saved_end;
        _reader._what = _saved_what;
    }
}

// Jumps over unread bytes of the window before restoring the outer end; the destructor alone would
// leave the position where reading stopped.
void ByteReader::Window::close() {
    _reader._pos = _reader._end;
    _reader._end = _saved_end;
    _reader._what = _saved_what;
    _open = false;
}

}  // namespace scte

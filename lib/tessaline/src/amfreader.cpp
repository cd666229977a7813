// Decodes AMF0 bodies and the AMF3 values embedded in them.
#include "tessaline/rtmp/amfreader.hpp"

#include "utility/logger.hpp"

#include <cstring>
#include <stdexcept>

namespace AMF {

namespace {

// Decodes a byte string into AMF values, moving one position forward through it. readElement takes
// a marker byte and readDataType picks the decoder; containers call back into readElement, and
// AMF0 marker 0x11 switches to AMF3 for one value. Values and text are charged against limits that
// hold for the whole document, and containers also count their depth. Broken input and exceeded
// limits surface as exceptions, and values that AMF3 may repeat by index are kept in tables.
utility::logger::category log_amfreader("amf");

// The marker is an empty key, two zero length bytes, followed by 9. pos must not exceed the size,
// or the unsigned subtraction wraps.
bool at_end_marker(std::string const& d, std::size_t pos) {
    return d.size() - pos >= 3 && d[pos] == 0 && d[pos + 1] == 0 && d[pos + 2] == 9;
}

// Counts one level of nesting for as long as a container is being read.
class DepthGuard {
public:
    explicit DepthGuard(int& depth) : _depth(depth) {
        if (++_depth > Reader::max_depth) {
            // Undone by hand, because the destructor does not run when the constructor throws.
            --_depth;
            throw LimitError("AMF document refused: nested deeper than " + std::to_string(Reader::max_depth) +
                             " levels");
        }
    }
    ~DepthGuard() { --_depth; }
    DepthGuard(DepthGuard const&) = delete;
    DepthGuard& operator=(DepthGuard const&) = delete;

private:
    int& _depth;
};

}  // namespace

namespace {

// Called from the initializer list, so an oversized body is refused before the data member is set
// up.
std::string const& checked_body(std::string const& data) {
    if (data.size() > Reader::max_body)
        throw LimitError("AMF document refused: larger than " + std::to_string(Reader::max_body) + " bytes");
    return data;
}

}  // namespace

Reader::Reader(std::string const& data, std::size_t pos) : _data(checked_body(data)), _pos(pos) {}

Reader::Reader(char const* data, std::size_t size, std::size_t pos) : Reader(std::string(data, size), pos) {}

// Counted before the value is made, so a refused document never builds what it asks for.
void Reader::charge(Size const& size) {
    _size.values += size.values;
    _size.text += size.text;
    if (_size.values > max_values)
        throw LimitError("AMF document refused: more than " + std::to_string(max_values) + " values");
    if (_size.text > max_text)
        throw LimitError("AMF document refused: more than " + std::to_string(max_text) + " bytes of text");
}

Reader::Size Reader::since(Size const& before) const {
    return {_size.values - before.values, _size.text - before.text};
}

// Both tables grow together, so one index serves both. The stored size is what the value cost to
// read, nested content included.
void Reader::keep_reference(Value const& v, Size const& before) {
    _refsize_o.push_back(since(before));
    _reftable_o.push_back(v);
}

Value Reader::reference(std::uint32_t index) {
    // Each reference copies the value, so it is charged again in full: a byte array of 1000 bytes
    // referenced 50 times counts 51000 bytes of text. at() throws on an unknown index, which makes
    // the plain access below valid.
    charge(_refsize_o.at(index));
    return _reftable_o[index];
}

unsigned char Reader::byte() {
    if (_pos >= _data.size())
        throw std::out_of_range("AMF read past the end");
    return static_cast<unsigned char>(_data[_pos++]);
}

// Most significant byte first; n may be at most 4, the width of the result.
std::uint32_t Reader::be(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | byte();
    return v;
}

std::string Reader::bytes(std::size_t n) {
    // Written as a subtraction, so a huge n cannot overflow a sum with _pos.
    if (n > _data.size() - _pos)
        throw std::out_of_range("AMF read past the end");
    charge({0, n});
    std::string s = _data.substr(_pos, n);
    _pos += n;
    return s;
}

// The length takes two bytes, so at most 65535 bytes follow. AMF0 string values have the same
// layout and are read here too.
std::string Reader::key() {
    return bytes(be(2));
}

double Reader::readDouble() {
    std::uint64_t bits = (std::uint64_t(be(4)) << 32) | be(4);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// The first three bytes carry seven bits each and a continuation bit, the fourth all eight: 29
// bits at most. The bytes 0x81 0x00 give 128.
std::uint32_t Reader::readU29() {
    std::uint32_t v = 0;
    for (int i = 0; i < 3; ++i) {
        unsigned char b = byte();
        v = (v << 7) | (b & 0x7F);
        if (!(b & 0x80))
            return v;
    }
    return (v << 8) | byte();
}

std::string Reader::readU29String() {
    std::uint32_t h = readU29();
    // The low bit tells an index from a length: 7 announces three bytes of text, 6 refers to the
    // string at index 3.
    if (!(h & 1)) {
        charge({0, _reftable_s.at(h >> 1).size()});
        return _reftable_s[h >> 1];
    }
    std::string s = bytes(h >> 1);
    // AMF3 does not send empty strings by reference, so storing one would shift every later index.
    if (!s.empty())
        _reftable_s.push_back(s);
    return s;
}

// Also steps over the end marker, so a container's loop must not ask again after false. Running
// out of data ends a container as well.
bool Reader::hasMore() {
    if (_pos >= _data.size())
        return false;
    if (at_end_marker(_data, _pos)) {
        _pos += 3;
        return false;
    }
    return true;
}

Array Reader::read() {
    Array result;
    while (_pos < _data.size()) {
        if (at_end_marker(_data, _pos)) {
            _pos += 3;
            break;
        }
        result.push_back(readElement(false));
    }
    return result;
}

Value Reader::readElement(bool amf3) {
    return readDataType(byte(), amf3);
}

Object Reader::read_object() {
    // Taken before anything is read, so that recursion through readElement stays bounded.
    DepthGuard guard(_depth);
    Object o;
    while (hasMore()) {
        std::string k = key();
        o.append(k, readElement(false));
    }
    return o;
}

MixedArray Reader::read_mixed_array() {
    DepthGuard guard(_depth);
    if (!hasMore())
        throw std::runtime_error("No data for MixedArray");
    // The announced count is not trusted: the pairs run up to the end marker.
    _pos = std::min(_pos + 4, _data.size());
    MixedArray m;
    while (hasMore()) {
        std::string k = key();
        m.emplace_back(k, readElement(false));
    }
    return m;
}

Array Reader::read_strict_array() {
    DepthGuard guard(_depth);
    std::uint32_t count = be(4);
    Array a;
    // No reservation: the count is the peer's, every element costs at least one byte.
    for (std::uint32_t i = 0; i < count; ++i)
        a.push_back(readElement(false));
    return a;
}

Value Reader::readDataType(unsigned marker, bool amf3) {
    utility::logger::log(log_amfreader, utility::logger::DEBUG, "readDataType(", marker,
                         "), amf3=", amf3 ? "true" : "false");
    // Each value pays for itself here, so nested ones are counted as they are reached.
    charge({1, 0});
    if (amf3)
        return read_amf3(marker);
    switch (marker) {
        case 0x00:
            return readDouble();
        case 0x01:
            return int(byte() != 0);
        case 0x02:
            return key();
        case 0x03:
            return read_object();
        case 0x05:
        case 0x06:
            // AMF0 null and undefined both become undefined, so callers cannot tell them apart.
            return undefined();
        case 0x08:
            return read_mixed_array();
        case 0x0A:
            return read_strict_array();
        case 0x11:
            return readElement(true);
        default:
            // The length of an unknown type is not known, so it cannot be skipped.
            throw std::runtime_error("Unsupported data type: " + std::to_string(marker));
    }
}

Value Reader::read_amf3_array() {
    DepthGuard guard(_depth);
    Size const before = _size;
    std::uint32_t h = readU29();
    if (!(h & 1))
        return reference(h >> 1);
    std::uint32_t dense = h >> 1;
    MixedArray m;
    // An empty key ends the named part. A header of 5 means an inline array with two dense
    // elements after it.
    for (std::string k = readU29String(); !k.empty(); k = readU29String())
        m.emplace_back(k, readElement(true));
    for (std::uint32_t i = 0; i < dense; ++i)
        readElement(true);
    keep_reference(m, before);
    return m;
}

Value Reader::read_amf3(unsigned marker) {
    // Handles the types whose header is either an index or, shifted by one, a number handed to
    // make. They share one table with the arrays, so an index counts all of these kinds together.
    auto text_or_ref = [this](auto make) -> Value {
        Size const before = _size;
        std::uint32_t h = readU29();
        if (!(h & 1))
            return reference(h >> 1);
        Value v = make(h >> 1);
        keep_reference(v, before);
        return v;
    };
    switch (marker) {
        case AMF3_UNDEFINED:
            return undefined();
        case AMF3_NULL:
            return Null();
        case AMF3_FALSE:
            return False();
        case AMF3_TRUE:
            return True();
        case AMF3_INTEGER: {
            std::int32_t v = std::int32_t(readU29());
            // Bit 28 is the sign of the 29-bit number: 0x1FFFFFFF becomes -1.
            if (v & 0x10000000)
                v -= 0x20000000;
            // Given as a double, like AMF0 numbers, so callers meet a single numeric type.
            return double(v);
        }
        case AMF3_DOUBLE:
            return readDouble();
        case AMF3_STRING:
            return readU29String();
        case AMF3_XML_DOC:
            return text_or_ref([this](std::uint32_t n) { return Value(XmlDoc{bytes(n)}); });
        case AMF3_XML:
            return text_or_ref([this](std::uint32_t n) { return Value(Xml{bytes(n)}); });
        case AMF3_BYTE_ARRAY:
            return text_or_ref([this](std::uint32_t n) { return Value(ByteArray{bytes(n)}); });
        case AMF3_DATE:
            return text_or_ref([this](std::uint32_t) { return Value(Date{readDouble()}); });
        case AMF3_ARRAY:
            return read_amf3_array();
        default:
            return undefined();
    }
}

}  // namespace AMF

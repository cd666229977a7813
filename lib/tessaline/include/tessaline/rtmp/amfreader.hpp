// The decoder of AMF0 message bodies, with the AMF3 values AMF0 embeds.
#pragma once

#include "tessaline/rtmp/amf.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace AMF {

// A document refused for going past one of the reader's limits; the text names it.
class LimitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Decodes the body of one AMF0 command or data message, with the AMF3 values AMF0 can
// embed. Reads past the end throw std::out_of_range. A body larger than max_body, nested
// deeper than max_depth, or decoding to more than max_values values or max_text bytes of
// text (AMF3 references count for what they copy) throws LimitError as soon as the limit
// is passed, so a hostile body can neither exhaust the stack nor make copies grow.
class Reader {
public:
    static constexpr std::size_t max_body = 1 << 20;
    static constexpr int max_depth = 32;
    static constexpr std::size_t max_values = 1 << 16;
    static constexpr std::size_t max_text = 1 << 20;

    Reader(std::string const& data, std::size_t pos);
    Reader(char const* data, std::size_t size, std::size_t pos);

    Array read();
    Value readElement(bool amf3);
    Value readDataType(unsigned marker, bool amf3);
    double readDouble();
    std::uint32_t readU29();
    std::string readU29String();
    bool hasMore();

private:
    // What decoding has produced so far.
    struct Size {
        std::size_t values = 0;
        std::size_t text = 0;
    };

    unsigned char byte();
    std::uint32_t be(int n);
    std::string bytes(std::size_t n);
    void charge(Size const& size);
    Size since(Size const& before) const;
    void keep_reference(Value const& v, Size const& before);
    Value reference(std::uint32_t index);
    std::string key();
    Value read_amf3(unsigned marker);
    Object read_object();
    MixedArray read_mixed_array();
    Array read_strict_array();
    Value read_amf3_array();

    std::string _data;
    std::size_t _pos;
    std::vector<std::string> _reftable_s;
    std::vector<Value> _reftable_o;
    std::vector<Size> _refsize_o;  // what each entry of _reftable_o cost to decode
    int _depth = 0;
    Size _size;
};

}  // namespace AMF

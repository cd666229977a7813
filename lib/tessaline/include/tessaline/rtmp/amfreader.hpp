// The decoder of AMF0 message bodies, with the AMF3 values AMF0 embeds.
#pragma once

#include "tessaline/rtmp/amf.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace AMF {

// Decodes the body of one AMF0 command or data message, with the AMF3 values AMF0 can
// embed. Reads past the end throw std::out_of_range; nesting deeper than max_depth
// throws, so a hostile body cannot exhaust the stack.
class Reader {
public:
    static constexpr int max_depth = 32;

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
    unsigned char byte();
    std::uint32_t be(int n);
    std::string bytes(std::size_t n);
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
    int _depth = 0;
};

}  // namespace AMF

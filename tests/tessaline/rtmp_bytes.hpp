#pragma once

#include "tessaline/dynamicbuffer.hpp"

#include <initializer_list>
#include <string>
#include <vector>

namespace tessaline_test {

using Bytes = std::vector<unsigned char>;

inline Bytes bytes_of(IBuffer::sptr const& b)
{
    auto d = b->data();
    return Bytes(d.data, d.data + d.size);
}

inline std::string text_of(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s += char(v);
    return s;
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (auto const& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace tessaline_test

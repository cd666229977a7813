// The byte buffer that owns the bytes it hands to the send queue.
#include "tessaline/rtmp/dynamicbuffer.hpp"

#include <boost/make_shared.hpp>

// Keeps bytes in a shared object, filled by size, by copy or by move, and lends them out through
// data() as a pointer and length that must not outlive the buffer.
DynamicBuffer::sptr DynamicBuffer::create(std::uint32_t size) {
    auto b = boost::make_shared<DynamicBuffer>();
    b->mData.resize(size);
    return b;
}

DynamicBuffer::sptr DynamicBuffer::copy_of(unsigned char const* data, std::size_t size) {
    auto b = boost::make_shared<DynamicBuffer>();
    b->mData.assign(data, data + size);
    return b;
}

DynamicBuffer::sptr DynamicBuffer::adopt(std::vector<unsigned char> bytes) {
    auto b = boost::make_shared<DynamicBuffer>();
    b->mData = std::move(bytes);
    return b;
}

// An empty buffer yields a default datasize rather than the unspecified pointer of an empty
// vector.
IBuffer::datasize DynamicBuffer::data() const {
    if (mData.empty())
        return {};
    return {mData.data(), mData.size()};
}

// Reference-counted byte buffers of outgoing RTMP bytes.
#pragma once

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

// A block of outgoing RTMP bytes. The send queue holds it through its shared pointer
// until the bytes are written, so a buffer never changes once it has been queued.
class IBuffer {
public:
    using sptr = boost::shared_ptr<IBuffer>;

    struct datasize {
        unsigned char const* data = nullptr;
        std::uint64_t size = 0;
    };

    virtual datasize data() const = 0;
    virtual ~IBuffer() = default;
};

// The buffer that owns its bytes.
class DynamicBuffer : public IBuffer {
public:
    using sptr = boost::shared_ptr<DynamicBuffer>;

    static sptr create(std::uint32_t size);
    static sptr copy_of(unsigned char const* data, std::size_t size);
    // Takes the bytes over without copying them.
    static sptr adopt(std::vector<unsigned char> bytes);

    datasize data() const override;

    std::vector<unsigned char>::iterator begin() { return mData.begin(); }
    std::vector<unsigned char>::iterator end() { return mData.end(); }

private:
    std::vector<unsigned char> mData;
};

// The output items of a connection's write queue, and plain memory buffers among them.
#pragma once

#include "utility/list2.hpp"

#include <sys/types.h>

#include <cstddef>

namespace utility {

// The most ranges one writev call is given.
inline constexpr int max_writev = 1024;

struct WriteQueueTag {};

// An output item: sits in a connection's write queue and writes itself to a
// non-blocking descriptor, a piece at each write event.
class WriteCallback : public utils::Link2<WriteQueueTag> {
public:
    // True when the item is completely written; false when it must be called again at
    // the next write event. Throws utility::OSError on a hard error.
    virtual bool on_write(int fd) = 0;
    // Bytes still to write.
    virtual size_t size() const { return 0; }
    // Offered the next queued item: returns the item that now stands for (and owns)
    // both, or null to decline.
    virtual WriteCallback* merge(WriteCallback*) { return nullptr; }
};

// A view of memory the item does not own; the memory must outlive the item.
class WriteBuffer : public WriteCallback {
public:
    WriteBuffer() = default;
    WriteBuffer(void const* data, size_t sz) : _data(static_cast<char const*>(data)), _sz(sz) {}

    bool on_write(int fd) override;
    size_t size() const override { return _sz - static_cast<size_t>(_offset); }
    // Consecutive plain buffers become one vectored write.
    WriteCallback* merge(WriteCallback* next) override;

protected:
    friend class IOVec;
    char const* _data = nullptr;
    size_t _sz = 0;
    off_t _offset = 0;
};

// A buffer over memory the item neither copies nor frees (literals, static tables).
class ConstBuffer : public WriteBuffer {
public:
    ConstBuffer(void const* data, size_t sz) : WriteBuffer(data, sz) {}
    explicit ConstBuffer(char const* text);
};

}  // namespace utility

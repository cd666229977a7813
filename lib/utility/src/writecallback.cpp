// The writing and merging of plain memory buffers.
#include "utility/writecallback.hpp"

#include "utility/except.hpp"
#include "utility/iovec.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace utility {

// Writes a memory buffer to a descriptor, over several calls if need be, and joins two buffers
// into one vector. on_write() returns true once nothing is left; false asks for another call,
// which goes on from _offset.
bool WriteBuffer::on_write(int fd) {
    size_t n = size();
    if (n == 0)
        return true;
    ssize_t rc = ::write(fd, _data + _offset, n);
    if (rc == -1) {
        // Nothing was taken, so _offset stays and the next call offers the same bytes.
        if (errno == EAGAIN || errno == EINTR)
            return false;
        throw OSError(errno, "write");
    }
    if (static_cast<size_t>(rc) >= n)
        return true;
    _offset += rc;
    return false;
}

WriteCallback* WriteBuffer::merge(WriteCallback* next) {
    auto* b = dynamic_cast<WriteBuffer*>(next);
    // Null tells the caller that the two were not joined.
    if (!b)
        return nullptr;
    auto* v = new IOVec;
    v->append(this);
    v->append(b);
    return v;
}

ConstBuffer::ConstBuffer(char const* text) : WriteBuffer(text, std::strlen(text)) {}

}  // namespace utility

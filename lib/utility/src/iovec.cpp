// The vectored writing of a run of queued buffers.
#include "utility/iovec.hpp"

#include "utility/except.hpp"
#include "utility/logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace utility {

namespace {
// Sends several queued buffers with one system call. merge collects WriteBuffers, on_write passes
// them to the kernel, and a partial write is remembered so that the next call goes on at the first
// unsent byte. The entries of _iov from _offset on stand for the buffers in _writequeue, in the
// same order, and _size counts the unsent bytes; append, advance and write_one must keep the three
// in step.
logger::category liovec("iovec");
}  // namespace

using logger::DEBUG;
using logger::Param;

IOVec::IOVec() {
    _iov.reserve(64);
}

IOVec::~IOVec() {
    // The queue owns its buffers, so those still unsent or just finished are freed here.
    while (auto* b = _writequeue.pop_first())
        delete b;
}

void IOVec::append(WriteBuffer* b) {
    size_t len = b->size();
    // An iovec's base is not const, but writing only reads through it.
    _iov.push_back({const_cast<char*>(b->_data) + b->_offset, len});
    _writequeue.append(b);
    _size += len;
}

WriteCallback* IOVec::merge(WriteCallback* next) {
    auto* b = dynamic_cast<WriteBuffer*>(next);
    if (!b)
        return nullptr;
    // A full vector first drops its sent entries instead of growing: with 64 entries and _offset
    // 10, the 54 live ones move to the front.
    if (_iov.size() == _iov.capacity() && _offset > 0) {
        _iov.erase(_iov.begin(), _iov.begin() + static_cast<ptrdiff_t>(_offset));
        _offset = 0;
    }
    append(b);
    return this;
}

bool IOVec::on_write(int fd) {
    size_t entries = _iov.size() - _offset;
    logger::log(liovec, DEBUG, "queue_size=", entries, " first_chunk=", _offset);
    if (entries == 1)
        return write_one(fd);

    int n = static_cast<int>(std::min<size_t>(entries, max_writev));
    ssize_t rc;
    while ((rc = ::writev(fd, &_iov[_offset], n)) == -1) {
        // Nothing was written, so the state stands and false asks for another call.
        if (errno == EINTR || errno == EAGAIN)
            return false;
        if (errno != EINVAL || n == 1)
            throw OSError(errno, "writev");
        // Too many entries can give EINVAL, so the run is halved, as 100, 50, 25, down to one.
        n /= 2;
        logger::log(liovec, logger::WARNING, "writev", "errno=EINVAL, iovec_size=", n);
    }
    auto c = static_cast<size_t>(rc);
    _size -= c;
    logger::log(liovec, logger::VERBOSE, "writev: iovec_size=", entries, " written=", c, " rest=", _size);
    if (_size == 0)
        return true;
    advance(c);
    return false;
}

bool IOVec::write_one(int fd) {
    iovec& e = _iov[_offset];
    ssize_t rc;
    while ((rc = ::write(fd, e.iov_base, e.iov_len)) == -1) {
        if (errno == EAGAIN)
            return false;
        if (errno != EINTR)
            throw OSError(errno, "write");
    }
    auto c = static_cast<size_t>(rc);
    _size -= c;
    logger::log(liovec, DEBUG, "writev; bytes_written=", c);
    // The last buffer is freed by the destructor, not here.
    if (c == e.iov_len)
        return true;
    e.iov_base = static_cast<char*>(e.iov_base) + c;
    e.iov_len -= c;
    return false;
}

// Drops the entries (and frees the buffers) whose bytes are all out and moves the
// start of the first unfinished entry.
void IOVec::advance(size_t c) {
    // With lengths 100, 200, 300 and c = 250, the first entry goes, c becomes 150, and the second
    // keeps its last 50 bytes.
    while (_offset < _iov.size() && c >= _iov[_offset].iov_len) {
        logger::log(liovec, DEBUG, "writev", Param("bytes"), c, Param("_offset"), _offset, Param("iov_len"),
                    _iov[_offset].iov_len);
        c -= _iov[_offset].iov_len;
        ++_offset;
        delete _writequeue.pop_first();
    }
    iovec& e = _iov[_offset];
    e.iov_base = static_cast<char*>(e.iov_base) + c;
    e.iov_len -= c;
}

}  // namespace utility

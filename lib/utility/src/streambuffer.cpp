// The chunked, pooled output buffer and its vectored writing.
#include "utility/streambuffer.hpp"

#include "utility/except.hpp"
#include "utility/logger.hpp"

#include <boost/pool/singleton_pool.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace utility {

namespace {

logger::category lWritecb("writecallback");
size_t const static_copy_limit = 32;
size_t const compact_after = 255;

// Memory of one size from a process-wide pool, anything else from the heap.
template <class Tag, size_t Size>
struct SizedPool {
    using Pool = boost::singleton_pool<Tag, Size, boost::default_user_allocator_new_delete,
                                       boost::details::pool::default_mutex, 32>;

    // The size decides the source, so release must be given the same n as allocate. An object of a
    // derived class with another size comes from the heap and goes back to it.
    static void* allocate(size_t n) {
        if (n != Size)
            return ::operator new(n);
        if (void* p = Pool::malloc())
            return p;
        throw std::bad_alloc();
    }

    static void release(void* p, size_t n) {
        if (n != Size)
            ::operator delete(p);
        else if (p)
            Pool::free(p);
    }
};

// Distinct tags keep the two pools apart even if the block sizes were equal, as a singleton_pool
// is identified by its template arguments.
struct StreamBufferPoolTag {};
struct DataChunkPoolTag {};

}  // namespace

using logger::DEBUG;
using logger::Param;

void* StreamBuffer::operator new(size_t n) {
    return SizedPool<StreamBufferPoolTag, sizeof(StreamBuffer)>::allocate(n);
}

void StreamBuffer::operator delete(void* p, size_t n) {
    SizedPool<StreamBufferPoolTag, sizeof(StreamBuffer)>::release(p, n);
}

void* StreamBuffer::DataChunk::operator new(size_t n) {
    return SizedPool<DataChunkPoolTag, sizeof(DataChunk)>::allocate(n);
}

void StreamBuffer::DataChunk::operator delete(void* p, size_t n) {
    SizedPool<DataChunkPoolTag, sizeof(DataChunk)>::release(p, n);
}

StreamBuffer::StreamBuffer() {
    new_chunk();
}

// Deletes plain chunks and the WriteChunks handed to append alike, since both sit in _dpool.
StreamBuffer::~StreamBuffer() {
    while (auto* c = _dpool.pop_first())
        delete c;
}

// The put area moves to the new chunk, so bytes in the old one without an entry would never be
// written. Callers with such bytes run _fix_iovec first.
void StreamBuffer::new_chunk() {
    auto* c = new DataChunk;
    _dpool.append(c);
    setp(c->data, c->data + chunk_size);
}

// Turns the bytes between pbase and pptr into queue entries. If they directly follow the last
// entry in memory, that entry grows: 10 bytes, a fix, then 5 more give one entry of 15. Moving
// pbase up to pptr keeps the same bytes from being counted twice.
void StreamBuffer::_fix_iovec() {
    char* b = pbase();
    size_t len = static_cast<size_t>(pptr() - b);
    if (len == 0)
        return;
    if (!_iovec.empty() && static_cast<char*>(_iovec.back().iov_base) + _iovec.back().iov_len == b)
        _iovec.back().iov_len += len;
    else
        _iovec.push_back({b, len});
    _total += static_cast<ssize_t>(len);
    setp(pptr(), epptr());
}

// Copies d, splitting it over chunks where needed. With 10 bytes of room and n = 25, 10 go into
// the current chunk and 15 into a new one, given a chunk_size of at least 15. An n equal to the
// room fills the chunk, and the next append starts another.
void StreamBuffer::append(void const* d, size_t n) {
    auto const* src = static_cast<char const*>(d);
    size_t room = static_cast<size_t>(epptr() - pptr());
    if (n && room == 0) {
        _fix_iovec();
        new_chunk();
        room = chunk_size;
    }
    while (n > room) {
        std::memcpy(pptr(), src, room);
        pbump(static_cast<int>(room));
        _fix_iovec();
        new_chunk();
        src += room;
        n -= room;
        room = chunk_size;
    }
    std::memcpy(pptr(), src, n);
    pbump(static_cast<int>(n));
}

// Only short text that fits the current chunk is copied; longer text is queued by address. As the
// choice also depends on the room left, the caller has to keep d unchanged until it is written.
void StreamBuffer::append_static(void const* d, size_t n) {
    if (n == 0)
        return;
    if (n <= static_copy_limit && static_cast<size_t>(epptr() - pptr()) >= n) {
        append(d, n);
        return;
    }
    _fix_iovec();
    _iovec.push_back({const_cast<void*>(d), n});
    _total += static_cast<ssize_t>(n);
}

void StreamBuffer::append_static(char const* text) {
    append_static(text, std::strlen(text));
}

// Takes ownership of ch, while d is queued by address and has to stay valid until it is written.
// Earlier text gets its entry first, which keeps the output in order. Later text goes on in the
// same chunk as before, but as a separate entry after d.
void StreamBuffer::append(WriteChunk* ch, void const* d, size_t n) {
    _dpool.append(ch);
    _fix_iovec();
    _iovec.push_back({const_cast<void*>(d), n});
    _total += static_cast<ssize_t>(n);
}

std::streamsize StreamBuffer::xsputn(char const* s, std::streamsize n) {
    if (n > 0)
        append(s, static_cast<size_t>(n));
    return n;
}

StreamBuffer::int_type StreamBuffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    _fix_iovec();
    new_chunk();
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

// _total covers the queued entries; bytes added since the last _fix_iovec are still only in the
// put area.
size_t StreamBuffer::size() const {
    return static_cast<size_t>(_total + (pptr() - pbase()));
}

// Returns true when nothing is left to send, and false when the caller has to call again once fd
// is writable.
bool StreamBuffer::on_write(int fd) {
    _fix_iovec();
    size_t entries = _iovec.size() - _first_chunk;
    if (entries == 0)
        return true;
    logger::log(lWritecb, DEBUG, Param("queue_size"), entries, Param("first_chunk"), _first_chunk);
    if (entries == 1)
        return write_one(fd);

    int n = static_cast<int>(std::min<size_t>(entries, max_writev));
    ssize_t rc;
    while ((rc = ::writev(fd, &_iovec[_first_chunk], n)) == -1) {
        if (errno == EAGAIN) {
            logger::log(lWritecb, DEBUG, Param("errno"), "EAGAIN");
            return false;
        }
        if (errno == EINTR) {
            logger::log(lWritecb, logger::NOTICE, Param("errno"), EINTR);
            continue;
        }
        // EINVAL can mean too many entries for one call, so the count is halved, say from 8 to 4,
        // and tried again. With a single entry it is thrown like other errors.
        if (errno != EINVAL || n == 1)
            throw OSError(errno, "writev");
        n /= 2;
        logger::log(lWritecb, logger::WARNING, "writev", Param("errno"), EINVAL, Param("iovec_size"), n);
    }
    auto c = static_cast<size_t>(rc);
    _total -= rc;
    logger::log(lWritecb, DEBUG, Param("bytes_written"), c);
    logger::log(lWritecb, logger::VERBOSE, "writev", Param("iovec_size"), entries, Param("bytes"), c, Param("total"),
                _total);
    // advance must not see a finished queue: its loop stops at an entry with bytes left over, and
    // there would be none.
    if (_total == 0)
        return true;
    advance(c);
    return false;
}

bool StreamBuffer::write_one(int fd) {
    iovec& e = _iovec[_first_chunk];
    ssize_t rc;
    while ((rc = ::write(fd, e.iov_base, e.iov_len)) == -1) {
        if (errno == EAGAIN) {
            logger::log(lWritecb, DEBUG, Param("errno"), "EAGAIN");
            return false;
        }
        if (errno != EINTR)
            throw OSError(errno, "write");
        logger::log(lWritecb, logger::NOTICE, Param("errno"), EINTR);
    }
    auto c = static_cast<size_t>(rc);
    _total -= rc;
    logger::log(lWritecb, DEBUG, Param("bytes_written"), c);
    if (c == e.iov_len)
        return true;
    // Base and length change by the same amount, so the end address stays and _fix_iovec can still
    // extend this entry.
    e.iov_base = static_cast<char*>(e.iov_base) + c;
    e.iov_len -= c;
    return false;
}

// Skips the entries sent in full and trims the one sent in part. For entries of 10, 20 and 30
// bytes and c = 15, the first is passed and the second keeps its last 15 bytes.
void StreamBuffer::advance(size_t c) {
    while (c >= _iovec[_first_chunk].iov_len) {
        logger::log(lWritecb, DEBUG, "writev", Param("bytes"), c, Param("_first_chunk"), _first_chunk, Param("iov_len"),
                    _iovec[_first_chunk].iov_len);
        c -= _iovec[_first_chunk].iov_len;
        ++_first_chunk;
    }
    iovec& e = _iovec[_first_chunk];
    e.iov_base = static_cast<char*>(e.iov_base) + c;
    e.iov_len -= c;
    // Erasing from the front shifts all later entries, so it waits until more than 255 are done.
    // _dpool is not touched.
    if (_first_chunk > compact_after) {
        _iovec.erase(_iovec.begin(), _iovec.begin() + static_cast<ptrdiff_t>(_first_chunk));
        _first_chunk = 0;
    }
}

}  // namespace utility

// A buffered output item that collects small writes and formatted text into chunks.
#pragma once

#include "utility/list2.hpp"
#include "utility/writecallback.hpp"

#include <sys/types.h>
#include <sys/uio.h>

#include <streambuf>
#include <vector>

namespace utility {

struct WriteChunkTag {};

// Anything a StreamBuffer owns and deletes with itself.
class WriteChunk : public utils::Link2<WriteChunkTag> {};

// Collects small writes and formatted output (through std::ostream) into 8192-byte
// chunks and writes them with writev, up to 1024 ranges per call.
class StreamBuffer : public WriteCallback, public std::streambuf {
public:
    static constexpr size_t chunk_size = 8192;

    StreamBuffer();
    ~StreamBuffer() override;

    // Copies n bytes.
    void append(void const* d, size_t n);
    // Blocks over 32 bytes (or that do not fit the current chunk) are referenced, not
    // copied: the caller keeps them alive until the buffer is destroyed.
    void append_static(void const* d, size_t n);
    void append_static(char const* text);
    // Bytes that live inside ch, which the buffer takes over.
    void append(WriteChunk* ch, void const* d, size_t n);

    bool on_write(int fd) override;
    size_t size() const override;

    // From a process-wide pool.
    static void* operator new(size_t n);
    static void operator delete(void* p, size_t n);

protected:
    std::streamsize xsputn(char const* s, std::streamsize n) override;
    int_type overflow(int_type c) override;

private:
    struct DataChunk : WriteChunk {
        char data[chunk_size];
        // From a process-wide pool: a buffer per answer must not cost a large allocation.
        static void* operator new(size_t n);
        static void operator delete(void* p, size_t n);
    };

    void _fix_iovec();
    void new_chunk();
    bool write_one(int fd);
    void advance(size_t written);

    std::vector<iovec> _iovec;
    utils::List2<WriteChunkTag, WriteChunk> _dpool;
    size_t _first_chunk = 0;  // first entry of _iovec not yet completely written
    ssize_t _total = 0;       // bytes in entries not yet written
};

}  // namespace utility

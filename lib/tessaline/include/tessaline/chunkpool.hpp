// ChunkPool: the fixed-size chunks from a process-wide pool that frequent messages are allocated in.
#pragma once

#include <cstddef>
#include <mutex>
#include <new>

#include <boost/pool/singleton_pool.hpp>

namespace zq::korvalis::tessaline {

// The class-specific allocation of frequent messages: fixed-size chunks from a
// process-wide pool (blocks of 32, 64, 128... chunks, never given back, one mutex), the
// most recently freed chunk first. An object too large for a chunk (a subclass that
// grew) gets ordinary memory.
template <class Tag, size_t ChunkSize>
struct ChunkPool {
    using pool = boost::singleton_pool<Tag, ChunkSize, boost::default_user_allocator_new_delete, std::mutex, 32, 0>;

    static void* allocate(size_t size) {
        if (size > ChunkSize)
            return ::operator new(size);
        void* p = pool::malloc();
        if (!p)
            throw std::bad_alloc();
        return p;
    }

    static void release(void* p, size_t size) {
        if (size > ChunkSize)
            ::operator delete(p);
        else
            pool::free(p);
    }
};

}  // namespace zq::korvalis::tessaline

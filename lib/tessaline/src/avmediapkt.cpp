#include "tessaline/avmediapkt.hpp"

#include <mutex>
#include <new>

#include <boost/pool/singleton_pool.hpp>

namespace zq::korvalis::tessaline {

namespace {

struct AVMediaPktPoolTag {};
using AVMediaPktPool = boost::singleton_pool<AVMediaPktPoolTag, sizeof(AVMediaPkt),
                                             boost::default_user_allocator_new_delete, std::mutex, 32, 0>;

}  // namespace

AVMediaPkt::AVMediaPkt() : _pkt(av_packet_alloc()) {
    if (!_pkt)
        throw std::bad_alloc();
}

void* AVMediaPkt::operator new(size_t size) {
    if (size > sizeof(AVMediaPkt))
        return ::operator new(size);
    void* p = AVMediaPktPool::malloc();
    if (!p)
        throw std::bad_alloc();
    return p;
}

void AVMediaPkt::operator delete(void* p, size_t size) {
    if (size > sizeof(AVMediaPkt))
        ::operator delete(p);
    else
        AVMediaPktPool::free(p);
}

}  // namespace zq::korvalis::tessaline

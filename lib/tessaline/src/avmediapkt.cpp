// AVMediaPkt: a packet message over one FFmpeg packet, without copying its payload, from a pool of its own.
#include "tessaline/avmediapkt.hpp"

#include <new>

#include "tessaline/chunkpool.hpp"

namespace zq::korvalis::tessaline {

namespace {

struct AVMediaPktPoolTag {};
using AVMediaPktPool = ChunkPool<AVMediaPktPoolTag, sizeof(AVMediaPkt)>;

}  // namespace

AVMediaPkt::AVMediaPkt() : _pkt(av_packet_alloc()) {
    if (!_pkt)
        throw std::bad_alloc();
}

void* AVMediaPkt::operator new(size_t size) {
    return AVMediaPktPool::allocate(size);
}

void AVMediaPkt::operator delete(void* p, size_t size) {
    AVMediaPktPool::release(p, size);
}

}  // namespace zq::korvalis::tessaline

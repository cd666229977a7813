// The delivery mask of a message: one 16-bit slot per live filter, growing in linked chunks.
#include "tessaline/idmask.hpp"

#include <memory>

namespace zq::korvalis::tessaline {

IdMask::~IdMask() {
    Chunk* c = _more.load(std::memory_order_acquire);
    while (c) {
        std::unique_ptr<Chunk> owned(c);
        c = c->next.load(std::memory_order_acquire);
    }
}

std::atomic<uint16_t>& IdMask::slot(uint16_t off) const {
    if (off < IDPOOLSIZE)
        return _mask[off];
    std::atomic<Chunk*>* link = &_more;
    Chunk* c = nullptr;
    for (std::size_t k = off / IDPOOLSIZE; k > 0; --k) {
        c = link->load(std::memory_order_acquire);
        if (!c) {
            auto fresh = std::make_unique<Chunk>();
            // Another thread may link its chunk first; then ours is dropped and theirs used.
            if (link->compare_exchange_strong(c, fresh.get(), std::memory_order_acq_rel))
                c = fresh.release();
        }
        link = &c->next;
    }
    return c->slots[off % IDPOOLSIZE];
}

bool IdMask::check(uint16_t off, uint16_t id) const {
    return slot(off).exchange(id, std::memory_order_acq_rel) == id;
}

}  // namespace zq::korvalis::tessaline

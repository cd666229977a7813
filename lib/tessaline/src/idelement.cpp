// A filter's place in every message's delivery mask: its slot and its 16-bit id.
#include "tessaline/idelement.hpp"

#include <atomic>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace zq::korvalis::tessaline {

namespace {

// Hands out delivery-mask slots: first 127 down to 0, a released slot first again, and
// beyond the first IDPOOLSIZE live filters slots of the mask's extension chunks.
class IdPool {
public:
    IdPool() {
        for (int i = IdMask::IDPOOLSIZE - 1; i >= 0; --i)
            pairs.push_back(static_cast<uint16_t>(i));
    }

    uint16_t allocate() {
        std::lock_guard lock(mx);
        if (!pairs.empty()) {
            uint16_t off = pairs.back();
            pairs.pop_back();
            return off;
        }
        if (next > std::numeric_limits<uint16_t>::max())
            throw std::length_error("too many live filters for the delivery mask");
        return static_cast<uint16_t>(next++);
    }

    void release(uint16_t off) {
        std::lock_guard lock(mx);
        pairs.push_back(off);
    }

private:
    std::mutex mx;
    std::vector<uint16_t> pairs;
    unsigned next = IdMask::IDPOOLSIZE;
};

IdPool& get_pool() {
    static IdPool pool;
    return pool;
}

uint16_t next_id() {
    static std::atomic<uint16_t> counter{0};
    // 0 marks a slot nobody stamped, so the ids run 1..65535 and wrap to 1.
    uint16_t id;
    do {
        id = static_cast<uint16_t>(counter.fetch_add(1, std::memory_order_relaxed) + 1);
    } while (id == 0);
    return id;
}

}  // namespace

IdElement::IdElement() : id(next_id()), off(get_pool().allocate()) {}

IdElement::~IdElement() {
    get_pool().release(off);
}

}  // namespace zq::korvalis::tessaline

// The delivery mask of a message: one 16-bit slot per live filter, growing in linked chunks.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zq::korvalis::tessaline {

// The delivery mask of one message: one 16-bit slot per live filter, stamped with the id
// of the filter that queued the message. The first IDPOOLSIZE slots live in the message;
// slots of further filters live in chunks that the first such filter to see the message
// links in, so any number of filters de-duplicates without sharing a slot.
class IdMask {
public:
    static constexpr std::size_t IDPOOLSIZE = 128;

    IdMask() = default;
    ~IdMask();
    IdMask(IdMask const&) = delete;
    IdMask& operator=(IdMask const&) = delete;

    // Stamps slot `off` with `id`; true when the slot already held `id`.
    bool check(uint16_t off, uint16_t id) const;

private:
    struct Chunk {
        std::array<std::atomic<uint16_t>, IDPOOLSIZE> slots{};
        std::atomic<Chunk*> next{nullptr};
    };

    std::atomic<uint16_t>& slot(uint16_t off) const;

    // Atomics are value-initialised: every slot starts at 0, no filter's id.
    mutable std::array<std::atomic<uint16_t>, IDPOOLSIZE> _mask{};
    mutable std::atomic<Chunk*> _more{nullptr};
};

}  // namespace zq::korvalis::tessaline

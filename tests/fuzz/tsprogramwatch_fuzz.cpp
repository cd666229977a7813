// The programme-map watch of a live transport stream on outside bytes given in pieces:
// what it takes of a piece is never more than the piece, and a change it tells of comes
// with its text and whole transport-stream packets to start a new reading with.
#include <cstddef>
#include <cstdint>

#include "tessaline/tsprogramwatch.hpp"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size < 1)
        return 0;
    // The first byte chooses the size of the pieces, as datagrams or reads cut them.
    size_t const piece = 1 + data[0] * 8;
    ++data;
    --size;
    zq::korvalis::tessaline::TsProgramWatch watch;
    size_t const packet = zq::korvalis::tessaline::TsProgramWatch::packet_size;
    for (size_t at = 0; at < size;) {
        size_t const n = std::min(piece, size - at);
        auto const taken = watch.feed(data + at, n);
        if (!taken) {
            at += n;
            continue;
        }
        if (*taken == 0 || *taken > n || watch.change().empty())
            __builtin_trap();
        auto const& restart = watch.restart_packets();
        if (restart.empty() || restart.size() % packet != 0)
            __builtin_trap();
        for (size_t p = 0; p < restart.size(); p += packet)
            if (static_cast<uint8_t>(restart[p]) != 0x47)
                __builtin_trap();
        at += *taken;
    }
    return 0;
}

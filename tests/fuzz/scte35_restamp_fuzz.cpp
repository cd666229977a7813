// SCTE-35 sections of a data stream as the file player re-stamps them: a packet of
// outside bytes is either left as it was or holds a whole section that decodes again
// with the moved splice time.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "scte/splice_info_section.hpp"
#include "tessaline/filedemuxer.hpp"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size < 8)
        return 0;
    int64_t offset;
    std::memcpy(&offset, data, sizeof offset);
    data += sizeof offset;
    size -= sizeof offset;

    AVPacket* pkt = av_packet_alloc();
    if (!pkt || av_new_packet(pkt, static_cast<int>(size)) < 0) {
        av_packet_free(&pkt);
        return 0;
    }
    if (size)
        std::memcpy(pkt->data, data, size);
    auto const found = zq::korvalis::tessaline::restamp_scte35(pkt, offset);
    std::vector<uint8_t> const after(pkt->data, pkt->data + pkt->size);
    av_packet_free(&pkt);

    if (!found) {
        if (after != std::vector<uint8_t>(data, data + size))
            __builtin_trap();
        return 0;
    }
    scte_35::SpliceInfoSection again(after.data(), after.size());
    if (again.decode())
        __builtin_trap();
    uint64_t const moved = (*found + static_cast<uint64_t>(offset)) & ((uint64_t{1} << 33) - 1);
    auto const type = again.splice_command_type();
    uint64_t const now = type == scte_35::TIME_SIGNAL ? again.time_signal().splice_time().pts_time()
                                                      : again.splice_insert().splice_time().pts_time();
    if (now != moved)
        __builtin_trap();
    return 0;
}

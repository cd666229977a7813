// Moves the splice time of the SCTE-35 section a packet carries by an offset in 90 kHz, rewriting the payload.
#include <cstring>

#include "scte/splice_info_section.hpp"
#include "tessaline/filedemuxer.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_restamp("filedemuxer");

constexpr uint64_t pts_mask = (uint64_t{1} << 33) - 1;

// The splice time a re-stamp moves: that of a time_signal, or of a splice_insert of the
// whole program at a given time.
scte_35::SpliceTime const* splice_time_of(scte_35::SpliceInfoSection const& section) {
    scte_35::SpliceTime const* t = nullptr;
    if (section.splice_command_type() == scte_35::TIME_SIGNAL) {
        t = &section.time_signal().splice_time();
    } else if (section.splice_command_type() == scte_35::SPLICE_INSERT) {
        auto const& insert = section.splice_insert();
        if (!insert.splice_event_cancel_indicator() && insert.program_splice_flag() && !insert.splice_immediate_flag())
            t = &insert.splice_time();
    }
    return t && t->time_specified_flag() ? t : nullptr;
}

// Replaces the packet's payload with bytes, growing or shrinking it as needed.
void write_back(AVPacket* pkt, std::vector<uint8_t> const& bytes) {
    if (int rc = av_packet_make_writable(pkt); rc < 0)
        throw std::runtime_error("packet not writable");
    int const size = static_cast<int>(bytes.size());
    if (size > pkt->size) {
        if (av_grow_packet(pkt, size - pkt->size) < 0)
            throw std::runtime_error("packet cannot grow");
    } else {
        av_shrink_packet(pkt, size);
    }
    std::memcpy(pkt->data, bytes.data(), bytes.size());
}

}  // namespace

std::optional<uint64_t> restamp_scte35(AVPacket* pkt, int64_t offset_90k) {
    using namespace utility::logger;
    try {
        scte_35::SpliceInfoSection section(pkt->data, static_cast<size_t>(std::max(pkt->size, 0)));
        if (auto error = section.decode()) {
            limited(log_restamp, WARNING, "SCTE error: ", *error);
            return std::nullopt;
        }
        scte_35::SpliceTime const* time = splice_time_of(section);
        if (!time) {
            log(log_restamp, NOTICE, "splicedump: ", scte_35::command_type(section.splice_command_type()), ", ",
                section.to_base64());
            return std::nullopt;
        }
        uint64_t const splice_time = time->pts_time();
        section.set_pts((splice_time + static_cast<uint64_t>(offset_90k)) & pts_mask);
        write_back(pkt, section.data());
        return splice_time;
    } catch (std::exception const& e) {
        limited(log_restamp, WARNING, "SCTE exception: ", e.what());
        return std::nullopt;
    }
}

}  // namespace zq::korvalis::tessaline

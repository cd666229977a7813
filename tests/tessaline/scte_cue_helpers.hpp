#pragma once

// Helpers of the ad-signalling tests: SCTE-35 sections made from broadcast samples with
// chosen fields, and the packets and cues that carry them.

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "filter_harness.hpp"
#include "scte/splice_info_section.hpp"
#include "utility/strings.hpp"

namespace tessaline_test {

// A cue-out of programme 1 with a 60 s break, and a cue-in.
inline constexpr char sample_out[] = "/DAlAAAAAAAAAP/wFAVAAAAAf+/+/3QqT34AUmXAAAEQ/wAA2K9RhA==";
inline constexpr char sample_in[] = "/DAgAAAAAAAAAP/wDwVAAAAAf0/+/8aQDwABEP8AAEGk1oI=";
// A time_signal at 1924989008 with a segmentation descriptor: event 0x4800008e, 27630000
// ticks long, regional blackout not applying.
inline constexpr char sample_time_signal[] =
    "/DA0AAAAAAAA///wBQb+cr0AUAAeAhxDVUVJSAAAjn/PAAGlmbAICAAAAAAsoKGKNAIAmsnRfg==";

inline scte_35::SpliceInfoSection decoded(std::string const& base64) {
    std::string const bytes = ext::base64::decode(base64);
    scte_35::SpliceInfoSection s(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size());
    if (auto const error = s.decode())
        throw std::runtime_error(*error);
    return s;
}

inline std::string bytes_of(scte_35::SpliceInfoSection const& s) {
    return std::string(s.data().begin(), s.data().end());
}

inline std::string base64_of(std::string const& bytes) {
    return ext::base64::encode(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
}

// A splice_insert at pts (90 kHz) of event id; a cue-out keeps the sample's break unless
// duration (90 kHz) is given, a break that then returns by itself.
inline std::string splice_insert(bool out, uint64_t pts, uint32_t id = 1, uint64_t duration = 0,
                                 uint64_t pts_adjustment = 0) {
    auto s = decoded(out ? sample_out : sample_in);
    s.splice_insert().set_splice_event_id(id);
    s.set_pts_adjustment(pts_adjustment);
    if (duration) {
        s.set_auto_return(true);
        s.set_duration(duration);
    }
    s.set_pts(pts);
    return bytes_of(s);
}

inline boost::intrusive_ptr<cmd::DataStreamInfo const> scte_stream(boost::intrusive_ptr<cmd::Channel const> c,
                                                                   std::string const& name = "scte") {
    return new cmd::DataStreamInfoImpl(std::move(c), name, "scte_35", 0, {1, 90000}, "", {}, nullptr);
}

inline boost::intrusive_ptr<cmd::MediaPacketImpl> section_packet(boost::intrusive_ptr<cmd::StreamInfo const> s,
                                                                 std::string const& bytes, cmd::ts_type dts = 0) {
    auto pkt = make_packet(std::move(s), dts, bytes.size(), true);
    std::memcpy(const_cast<char*>(pkt->data().first), bytes.data(), bytes.size());
    return pkt;
}

inline boost::intrusive_ptr<cmd::Scte35Cue> scte_cue(boost::intrusive_ptr<cmd::StreamInfo const> s,
                                                     std::string const& bytes, cmd::ts_type time, cmd::ts_type duration,
                                                     bool out, bool should_blackout = true, bool should_mark = true,
                                                     std::vector<std::string> urls = {}) {
    boost::intrusive_ptr<cmd::Scte35Cue> cue(new cmd::Scte35Cue(std::move(s), time, duration, bytes.size(), out,
                                                                should_blackout, should_mark, std::move(urls)));
    std::memcpy(cue->data_storage(), bytes.data(), bytes.size());
    return cue;
}

}  // namespace tessaline_test

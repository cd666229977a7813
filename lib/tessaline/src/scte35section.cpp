// The SCTE-35 handling the timestamp filters share: reading, moving and re-packing a section's splice time.
#include "tessaline/scte35section.hpp"

#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "tessaline/command/streaminfoimpl.hpp"
#include "tessaline/tsconvert.hpp"

namespace zq::korvalis::tessaline::scte35 {

// These helpers let filters recognise SCTE-35 streams, decode a packet's section, shift its splice
// time and wrap a section in a new packet. moved_section() joins the first steps: it decodes,
// shifts and returns the section, or logs a warning and returns nothing. Its result can go to
// section_packet(), which copies the section's bytes, on a stream such as new_stream() makes.
// Failures to decode are reported as text in the result rather than thrown.
bool is_scte35_stream(command::StreamInfo const* si) {
    return dynamic_cast<command::DataStreamInfo const*>(si) && si->codec() == "scte_35";
}

// error gets either the text decode() returns or that of an exception it throws. The section is
// fit for use only when error is empty.
ReadSection read_section(std::pair<char const*, size_t> bytes) {
    ReadSection r{scte_35::SpliceInfoSection(reinterpret_cast<uint8_t const*>(bytes.first), bytes.second), {}};
    try {
        r.error = r.section.decode();
    } catch (std::exception const& e) {
        r.error = e.what();
    }
    return r;
}

bool carries_splice_time(scte_35::SpliceInfoSection const& s) {
    return s.splice_command_type() == scte_35::SPLICE_INSERT || s.splice_command_type() == scte_35::TIME_SIGNAL;
}

// Call this only if carries_splice_time() holds: a command other than splice_insert is read as a
// time_signal.
uint64_t splice_time(scte_35::SpliceInfoSection const& s) {
    return s.splice_command_type() == scte_35::SPLICE_INSERT ? s.splice_insert().splice_time().pts_time()
                                                             : s.time_signal().splice_time().pts_time();
}

// A negative delta works through unsigned wrap-around: 900000 with -90000 gives 810000. Other
// commands are left as they are.
void shift_splice_time(scte_35::SpliceInfoSection& s, int64_t delta) {
    if (carries_splice_time(s))
        s.set_pts(splice_time(s) + static_cast<uint64_t>(delta));
}

// A section without a splice time is returned unmoved, not refused, so an empty result means a
// failure that has been logged.
std::optional<scte_35::SpliceInfoSection> moved_section(command::MediaPacket const& pkt, int64_t delta,
                                                        utility::logger::category const& cat, char const* decode_text) {
    auto read = read_section(pkt.data());
    if (read.error) {
        utility::logger::limited(cat, utility::logger::WARNING, decode_text, *read.error);
        return std::nullopt;
    }
    try {
        shift_splice_time(read.section, delta);
    } catch (std::exception const& e) {
        utility::logger::limited(cat, utility::logger::WARNING, "SCTE-35 encoding error: ", e.what());
        return std::nullopt;
    }
    // The explicit move is needed to avoid a copy, since a member of a local is not moved
    // implicitly on return.
    return std::move(read.section);
}

boost::intrusive_ptr<command::MediaPacket const> section_packet(boost::intrusive_ptr<command::StreamInfo const> stream,
                                                                scte_35::SpliceInfoSection const& s,
                                                                command::ts_type dts, bool keyframe,
                                                                command::ts_offset_type pts_offset) {
    auto const& bytes = s.data();
    boost::intrusive_ptr<command::MediaPacketImpl> p(
        new command::MediaPacketImpl(std::move(stream), bytes.size(), dts, keyframe, pts_offset));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty())
        std::memcpy(p->data_storage(), bytes.data(), bytes.size());
    return p;
}

boost::intrusive_ptr<command::StreamInfo const> new_stream(boost::intrusive_ptr<command::Channel const> channel,
                                                           std::string const& name, AVCodecParameters const* params) {
    // The parameters are freed when this function returns or throws, so the stream must not rely
    // on this pointer afterwards.
    std::unique_ptr<AVCodecParameters, ffmpeg::CodecParametersDeleter> own(avcodec_parameters_alloc());
    if (!own || (params && avcodec_parameters_copy(own.get(), params) < 0))
        throw std::bad_alloc();
    // Set after the copy, which would otherwise overwrite both with the values of the source
    // stream.
    own->codec_type = AVMEDIA_TYPE_DATA;
    own->codec_id = AV_CODEC_ID_SCTE_35;
    return new command::DataStreamInfoImpl(std::move(channel), name, "scte_35", 0, tsconvert::mpeg_clock, "", {},
                                           own.get());
}

}  // namespace zq::korvalis::tessaline::scte35

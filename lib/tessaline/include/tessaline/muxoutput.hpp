// What the muxing outputs share: an owned output, its header with options, and writing packet payloads.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "tessaline/command/mediapacket.hpp"
#include "tessaline/ffmpeg.hpp"
#include "utility/logger.hpp"

// What the muxing outputs share: ownership of an open output, writing its header with
// muxer options, and handing a packet message's payload to FFmpeg.
namespace zq::korvalis::tessaline::mux {

// Closes the output's I/O when it has any not of the owner's own (AVFMT_FLAG_CUSTOM_IO),
// then frees the context and its streams.
void close_output(AVFormatContext* c);
using OutputPtr = std::unique_ptr<AVFormatContext, ffmpeg::Deleter<close_output>>;

using Options = std::unordered_map<std::string, std::string>;

// The options as an FFmpeg dictionary, freed with it; FFmpeg leaves in it what it did not
// take.
struct Dictionary {
    explicit Dictionary(Options const& options);
    ~Dictionary();
    Dictionary(Dictionary const&) = delete;
    Dictionary& operator=(Dictionary const&) = delete;

    AVDictionary* d = nullptr;
};

// Writes the header with the options; every option the muxer leaves unused is logged
// at INFO as "Can't apply option key=value" followed by `unused_suffix`. Returns
// FFmpeg's result.
int write_header(AVFormatContext* c, Options const& options, utility::logger::category const& log,
                 char const* unused_suffix);

// Makes pkt carry p's bytes without copying them: a reference to the FFmpeg packet of a
// delegate over an AVMediaPkt (its side data and flags come along), else a view of the
// message's bytes. Sets the key flag of a key frame. Returns true for a reference.
bool attach_payload(AVPacket* pkt, command::MediaPacket const& p);

// The packet's pts (dts plus offset, wrapping like FFmpeg's 64-bit arithmetic); unknown
// when its dts is.
int64_t pts_of(command::MediaPacket const& p);

// The 90 kHz ticks FFmpeg's MPEG-TS muxer adds to every PES time of the output c once its
// header is written: twice its max_delay, none when its "mpegts_copyts" option is set. 0 for
// every other format.
int64_t pes_delay(AVFormatContext* c);

// Makes pkt carry a copy of the SCTE-35 section p holds with its splice time moved by
// delta (90 kHz ticks), so that the section names the same picture as the moved PES
// times do, and sets the key flag of a key frame. False, leaving pkt as it was, when the
// bytes are no section that can be moved (they go out as they came); the output's log
// category tells it at most once a second with a count, naming who.
bool attach_moved_section(AVPacket* pkt, command::MediaPacket const& p, int64_t delta,
                          utility::logger::category const& log, std::string const& who);

}  // namespace zq::korvalis::tessaline::mux

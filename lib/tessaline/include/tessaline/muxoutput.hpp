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

}  // namespace zq::korvalis::tessaline::mux

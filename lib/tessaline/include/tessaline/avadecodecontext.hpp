// One open FFmpeg audio decoder, made from the first packet of its stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessaline/command/mediapacket.hpp"
#include "tessaline/ffmpeg.hpp"

namespace zq::korvalis::tessaline::details {

// One open audio decoder for the stream of the packet it was made from.
struct AVADecodeContext {
    // Throws std::runtime_error when FFmpeg has no decoder of the configured name, and
    // UnusableStream when the stream's description names a codec without a decoder or one
    // that does not open with its parameters.
    AVADecodeContext(const boost::intrusive_ptr<const command::MediaPacket>& pkt,
                     const std::unordered_map<std::string, std::string>& options,
                     const std::vector<std::string>& options_order, std::string codec);

    ffmpeg::CodecContextPtr _codec_context;
    ffmpeg::FramePtr _frame;
    // In the output description's time base; empty until the first packet is fed.
    std::optional<uint64_t> _predicted_pts;
};

// The FFmpeg decoder name for a configured or described codec name.
std::string audio_decoder_name(std::string name);

}  // namespace zq::korvalis::tessaline::details

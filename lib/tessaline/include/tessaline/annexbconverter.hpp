// AnnexBConverter: length-prefixed H.264 and HEVC turned into the start-code form a transport stream carries.
#pragma once

#include <memory>
#include <string>

#include "tessaline/ffmpeg.hpp"

namespace zq::korvalis::tessaline {

// True when a stream's pictures are length-prefixed NAL units, as MP4, Matroska and FLV
// carry H.264 and HEVC: its extradata is the configuration record (avcC or hvcC, whose
// first byte, the version, is 1) instead of parameter sets after start codes.
bool is_length_prefixed(AVCodecParameters const& par);

// Turns one stream's length-prefixed H.264 or HEVC pictures into start-code form, with
// the parameter sets put before each key frame that carries none, through FFmpeg's
// h264_mp4toannexb and hevc_mp4toannexb: what the ffmpeg program does before it writes
// such a stream into a transport stream. Used on one thread.
class AnnexBConverter {
public:
    // The converter for a stream of these parameters, or none when its pictures need no
    // conversion (start codes already, or another codec). When FFmpeg refuses the
    // stream's configuration record, the converter refuses every picture, saying so.
    static std::unique_ptr<AnnexBConverter> for_stream(AVCodecParameters const& par, AVRational time_base);

    // The stream's parameters once converted: the same, with the parameter sets in
    // start-code form as extradata (unchanged when the record was refused).
    AVCodecParameters const& parameters() const { return _refused.empty() ? *_bsf->par_out : *_bsf->par_in; }

    // Converts a packet in place, keeping its timestamps and flags. A packet whose bytes
    // are not length-prefixed NAL units is left empty, and the reason is returned;
    // otherwise an empty text.
    std::string convert(AVPacket& packet);

private:
    AnnexBConverter(ffmpeg::BsfPtr bsf, std::string refused) : _bsf(std::move(bsf)), _refused(std::move(refused)) {}

    ffmpeg::BsfPtr _bsf;
    std::string _refused;
};

}  // namespace zq::korvalis::tessaline

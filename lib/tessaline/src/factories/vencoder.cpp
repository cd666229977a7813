// Module class "VEncoder": reads its keys and builds the AVVideoEncoder.
#include <boost/make_shared.hpp>

#include "tessaline/avvideoencoder.hpp"
#include "tessaline/factoryoptions.hpp"
#include "tessaline/splicetiming.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "VEncoder":
//   codec             text                 required           the FFmpeg encoder ("libx264", "h264_vaapi", ...)
//   hwaccel           text                 the codec's        the hardware device type; empty: the one the codec's name
//                                                             implies
//   reuse_hw_context  flag                 true               pictures already in a hardware surface are encoded where
//                                                             they lie
//   scte_in_duration  flag                 false              the in cue made at a break's end has auto_return cleared
//   splice_horizon    integer, 1 to 43200  10800              seconds: a cue whose splice time lies farther ahead is
//                                                             refused
//   input             text                 any video stream   the name of the stream encoded
//   output            text                 the module's name  the name of the encoded stream
//   options           block                none               FFmpeg encoder options; "gop" sets a key frame every so
//                                                             many pictures
// Streams: takes the raw video stream named by "input" (without it, any raw video stream); makes one coded video
// stream named by "output" (without it, by the module's name), and the data stream OUTPUT.data that carries its cut
// cues.
// Place: the cues that reach it (a DDecoder's, a DtmfDetector's, a ScteScheduled's, a CueBlackout's manual ones) become
// key frames and cut cues on OUTPUT.data; a SyncGop (with cue_frame) and the HlsWriter after it start a segment at
// each, and HlsServer writes the ad-break tags (date ranges, or with scte_custom cue-out and cue-in lines).
// Commands:
//   params  GET  none  -
//     answer: 200, a JSON object: "codec", then (once it is open) the encoder's "width", "height",
//       "time_base.num", "time_base.den", "sample_aspect_ratio.num", "sample_aspect_ratio.den" and "pix_fmt"
//       (FFmpeg's number), then each key of "options" as given; every value a string
//     effect: none
boost::shared_ptr<Filter> create_VEncoder(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    std::string const codec = keys.required_text("codec");
    std::string hwaccel = keys.text("hwaccel");
    if (hwaccel.empty())
        hwaccel = AVVideoEncoder::hwaccel_for(codec);
    bool const reuse_hw_context = keys.flag("reuse_hw_context", true);
    bool const scte_in_duration = keys.flag("scte_in_duration", false);
    auto encoder =
        boost::make_shared<AVVideoEncoder>(codec, hwaccel, reuse_hw_context, scte_in_duration, splice_horizon(keys));
    apply_stream_names(keys, *encoder);
    apply_options(keys, *encoder);
    return encoder;
}

}  // namespace zq::korvalis::tessaline::flowassembler

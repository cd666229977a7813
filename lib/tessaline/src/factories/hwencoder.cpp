// Module class "HWEncoder": reads its codec, stream names and options and builds the Media SDK H.264 encoder.
#include <boost/make_shared.hpp>

#include "tessaline/hw/hwencoder.hpp"
#include "tessaline/hw/hwstreamnames.hpp"
#include "tessaline/flowassembler_factory.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "HWEncoder":
//   codec                      text                       required                the output's codec name; the
//                                                                                 encoder makes H.264
//   input                      text                       the first video stream  the name of the stream taken
//   output                     text                       the module's name       the name of the stream made
//   options                    block                      none                    the encoder's options:
//   options.b                  integer, 1000 to 65535999  from size and rate      bit rate in bit/s
//   options.g                  integer, 0 to 65535        0                       GOP size; 0: the encoder's
//   options.GopRefDist         integer, 0 to 65535        1                       distance between reference pictures
//   options.LookAheadDepth     integer, 0 to 65535        0                       carried to the pipeline, not
//                                                                                 applied
//   options.TargetUsage        name                       balanced                "quality", "balanced", "speed", ...
//   options.RateControlMethod  name                       cbr                     "cbr", "vbr", "cqp", ...
//   options.CodecProfile       name                       the encoder's           "baseline", "main", "high", ...
//   options.CodecLevel         name                       the encoder's           "avc41", ...
// Options with an empty value are not set; other options are accepted and have no effect.
//
// Streams: takes the raw video stream named by "input" (without it, the first one); makes the H.264 stream named by
// "output" (without it, by the module's name) and the data stream OUTPUT.data of its cut cues.
// Decoded frames (a VDecoder's pass_frames) are taken as the raw pictures they hold.
boost::shared_ptr<Filter> create_HWEncoder(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    details::HWEncodeOptions options;
    if (ptree const* block = keys.child("options"))
        options = details::HWEncodeOptions::read(ModuleKeys(*block, keys.path_of("options")));
    return with_stream_names(keys, boost::make_shared<HWVideoEncoder>(keys.required_text("codec"), options));
}

}  // namespace zq::korvalis::tessaline::flowassembler

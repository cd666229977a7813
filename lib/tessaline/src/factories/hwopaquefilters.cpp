// Module classes "HWOpaqueDecoder" and "HWOpaqueEncoder": a hardware transcode kept in Media SDK surfaces.
#include <boost/make_shared.hpp>

#include "tessaline/hw/hwopaquedecoder.hpp"
#include "tessaline/hw/hwopaqueencoder.hpp"
#include "tessaline/hw/hwstreamnames.hpp"
#include "tessaline/flowassembler_factory.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "HWOpaqueDecoder":
//   input   text  the first video stream  the name of the stream taken
//   output  text  the module's name       the name of the stream made
// Streams: takes the coded video stream named by "input" (without it, the first one); makes the decoded stream, kept
// in opaque Media SDK surfaces, named by "output" (without it, by the module's name).
boost::shared_ptr<Filter> create_HWOpaqueDecoder(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    return with_stream_names(keys, boost::make_shared<HWOpaqueVideoDecoder>());
}

// Keys of "HWOpaqueEncoder":
//   codec                      text                       required                the output's codec name; the
//                                                                                 encoder makes H.264
//   input                      text                       the first video stream  the decoded stream taken; it must
//                                                                                 come from an HWOpaqueDecoder
//   output                     text                       the module's name       the name of the stream made
//   options                    block                      none                    the encoder's options, as for
//                                                                                 HWEncoder, and "deinterlacing":
//   options.b                  integer, 1000 to 65535999  from size and rate      bit rate in bit/s
//   options.g                  integer, 0 to 65535        0                       GOP size; 0: the encoder's
//   options.GopRefDist         integer, 0 to 65535        1                       distance between reference pictures
//   options.LookAheadDepth     integer, 0 to 65535        0                       carried to the pipeline, not
//                                                                                 applied
//   options.TargetUsage        name                       balanced                "quality", "balanced", "speed", ...
//   options.RateControlMethod  name                       cbr                     "cbr", "vbr", "cqp", ...
//   options.CodecProfile       name                       the encoder's           "baseline", "main", "high", ...
//   options.CodecLevel         name                       the encoder's           "avc41", ...
//   options.deinterlacing      integer                    0                       non-zero: deinterlaces before
//                                                                                 encoding
// Options with an empty value are not set; other options are accepted and have no effect.
//
// Streams: takes the stream of an HWOpaqueDecoder named by "input" (without it, the first one); makes the H.264
// stream named by "output" (without it, by the module's name). Decoded frames (a VDecoder's pass_frames) of that
// stream end the process with an error.
boost::shared_ptr<Filter> create_HWOpaqueEncoder(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    HWOpaqueVideoEncoder::Options options;
    if (ptree const* block = keys.child("options")) {
        ModuleKeys const o(*block, keys.path_of("options"));
        options.encode = details::HWEncodeOptions::read(o);
        options.deinterlacing = o.number<int>("deinterlacing", 0) != 0;
    }
    return with_stream_names(keys, boost::make_shared<HWOpaqueVideoEncoder>(keys.required_text("codec"), options));
}

}  // namespace zq::korvalis::tessaline::flowassembler

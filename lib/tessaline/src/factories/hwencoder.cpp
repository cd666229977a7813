// Keys of module class "HWEncoder":
//   codec    text   (required)            the output's codec name; the encoder makes H.264
//   input    text   (first video stream)  the stream to encode
//   output   text   (module name)         the name of the encoded stream
//   options  block  (none)                the encoder's options:
//     b                  integer 1000..65535999  bit rate in bit/s (default: from size and rate)
//     g                  integer 0..65535        GOP size (0: the encoder's)
//     GopRefDist         integer 0..65535        distance between reference pictures (1)
//     LookAheadDepth     integer 0..65535        (carried to the pipeline, not applied)
//     TargetUsage        name                    "quality", "balanced", "speed", ... (balanced)
//     RateControlMethod  name                    "cbr", "vbr", "cqp", ... (cbr)
//     CodecProfile       name                    "baseline", "main", "high", ... (encoder's)
//     CodecLevel         name                    "avc41", ... (encoder's)
//   Other options are accepted and have no effect.
#include <boost/make_shared.hpp>

#include "tessaline/hw/hwencoder.hpp"
#include "tessaline/hw/hwstreamnames.hpp"
#include "tessaline/flowassembler_factory.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_HWEncoder(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    details::HWEncodeOptions options;
    if (ptree const* block = keys.child("options"))
        options = details::HWEncodeOptions::read(ModuleKeys(*block, keys.path_of("options")));
    return with_stream_names(keys, boost::make_shared<HWVideoEncoder>(keys.required_text("codec"), options));
}

}  // namespace zq::korvalis::tessaline::flowassembler

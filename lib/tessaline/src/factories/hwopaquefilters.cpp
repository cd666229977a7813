// Module classes "HWOpaqueDecoder" and "HWOpaqueEncoder", the two ends of a hardware
// transcode whose pictures stay in Media SDK surfaces.
//
// Keys of "HWOpaqueDecoder":
//   input   text  (first video stream)  the stream to decode
//   output  text  (module name)         the name of the decoded stream
//
// Keys of "HWOpaqueEncoder":
//   codec    text   (required)            the output's codec name; the encoder makes H.264
//   input    text   (first video stream)  the decoded stream to encode
//   output   text   (module name)         the name of the encoded stream
//   options  block  (none)                the encoder's options, as for "HWEncoder", and:
//     deinterlacing  integer  (0)         non-zero: deinterlace before encoding
#include <boost/make_shared.hpp>

#include "tessaline/hw/hwopaquedecoder.hpp"
#include "tessaline/hw/hwopaqueencoder.hpp"
#include "tessaline/hw/hwstreamnames.hpp"
#include "tessaline/flowassembler_factory.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_HWOpaqueDecoder(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    return with_stream_names(keys, boost::make_shared<HWOpaqueVideoDecoder>());
}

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

// Module class "VEncoder": reads its keys and builds the AVVideoEncoder.
#include <boost/make_shared.hpp>

#include "tessaline/avvideoencoder.hpp"
#include "tessaline/factoryoptions.hpp"
#include "tessaline/splicetiming.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys:
//   codec             text                    required
//   hwaccel           text                    the codec's own
//   reuse_hw_context  flag                    true
//   scte_in_duration  flag                    false
//   splice_horizon    integer seconds         10800 (1 to 43200): a cue whose splice time
//                                             lies farther ahead is refused
//   input, output     text, stream names      none
//   options           block                   none; handed to the encoder ("gop" among them)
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

// Module class "SEncoder": reads its keys and builds the AVSubtitleEncoder.
#include "tessaline/avsubtitleencoder.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/factoryoptions.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "SEncoder":
//   codec    text   required             the FFmpeg subtitle encoder ("webvtt", "dvbsub", ...)
//   input    text   any subtitle stream  the name of the decoded subtitle stream encoded
//   output   text   the module's name    the name of the encoded stream
//   options  block  none                 FFmpeg encoder options
// Streams: takes the decoded subtitle stream named by "input" (without it, any decoded subtitle stream); makes one
// coded subtitle stream named by "output" (without it, by the module's name).
boost::shared_ptr<Filter> create_SEncoder(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    auto filter = boost::make_shared<AVSubtitleEncoder>(keys.required_text("codec"));
    apply_stream_names(keys, *filter);
    apply_options(keys, *filter);
    return filter;
}

}  // namespace zq::korvalis::tessaline::flowassembler

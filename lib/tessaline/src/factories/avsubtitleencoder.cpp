// Module class "SEncoder": reads its keys and builds the AVSubtitleEncoder.
#include "tessaline/avsubtitleencoder.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/factoryoptions.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys:
//   codec          text                  required
//   input, output  text, stream names    none
//   options        block                 none; handed to the encoder
boost::shared_ptr<Filter> create_SEncoder(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    auto filter = boost::make_shared<AVSubtitleEncoder>(keys.required_text("codec"));
    apply_stream_names(keys, *filter);
    apply_options(keys, *filter);
    return filter;
}

}  // namespace zq::korvalis::tessaline::flowassembler

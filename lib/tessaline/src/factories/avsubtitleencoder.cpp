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
    if (auto const input = keys.optional_text("input"))
        filter->set_input_stream_name(*input);
    if (auto const output = keys.optional_text("output"))
        filter->set_output_stream_name(*output);
    apply_options(keys, *filter);
    return filter;
}

}  // namespace zq::korvalis::tessaline::flowassembler

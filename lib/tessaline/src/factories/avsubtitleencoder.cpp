#include "tessaline/avsubtitleencoder.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/factoryoptions.hpp"
#include "tessaline/flowassembler.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_SEncoder(FactoryContext const& ctx) {
    auto const& params = *ctx.params;
    auto filter = boost::make_shared<AVSubtitleEncoder>(params.get<std::string>("codec"));
    if (auto const input = params.get_optional<std::string>("input"))
        filter->set_input_stream_name(*input);
    if (auto const output = params.get_optional<std::string>("output"))
        filter->set_output_stream_name(*output);
    apply_options(params, *filter);
    return filter;
}

}  // namespace zq::korvalis::tessaline::flowassembler

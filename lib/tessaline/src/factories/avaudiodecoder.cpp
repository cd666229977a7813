#include "tessaline/avaudiodecoder.hpp"

#include <stdexcept>

#include <boost/make_shared.hpp>

#include "tessaline/factoryoptions.hpp"
#include "tessaline/flowassembler.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_ADecoder(FactoryContext const& ctx) {
    auto const& params = *ctx.params;
    bool const check = params.get<bool>("check_metadata_changing", false);
    int const threshold = params.get<int>("errors_threshold", 10);
    // A threshold below one would end the process as soon as the module exists.
    if (threshold < 1)
        throw std::runtime_error("ADecoder: errors_threshold must be 1 or more, not " + std::to_string(threshold));
    auto filter = boost::make_shared<AVAudioDecoder>(check, threshold);
    if (auto const codec = params.get_optional<std::string>("codec"))
        filter->set_codec_name(*codec);
    if (auto const input = params.get_optional<std::string>("input"))
        filter->set_input_stream_name(*input);
    if (auto const output = params.get_optional<std::string>("output"))
        filter->set_output_stream_name(*output);
    apply_options(params, *filter);
    return filter;
}

}  // namespace zq::korvalis::tessaline::flowassembler

#include <boost/make_shared.hpp>

#include "tessaline/avvideoencoder.hpp"
#include "tessaline/factoryoptions.hpp"
#include "tessaline/factoryparams.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_VEncoder(FactoryContext const& ctx) {
    ptree const& params = *ctx.params;
    std::string const codec = params.get<std::string>("codec");
    std::string hwaccel = params.get<std::string>("hwaccel", "");
    if (hwaccel.empty())
        hwaccel = AVVideoEncoder::hwaccel_for(codec);
    bool const reuse_hw_context = get_param_or_flag(params, "reuse_hw_context", true);
    bool const scte_in_duration = get_param_or_flag(params, "scte_in_duration", false);
    auto encoder = boost::make_shared<AVVideoEncoder>(codec, hwaccel, reuse_hw_context, scte_in_duration);
    if (auto input = params.get_optional<std::string>("input"))
        encoder->set_input_stream_name(*input);
    if (auto output = params.get_optional<std::string>("output"))
        encoder->set_output_stream_name(*output);
    apply_options(params, *encoder);
    return encoder;
}

}  // namespace zq::korvalis::tessaline::flowassembler

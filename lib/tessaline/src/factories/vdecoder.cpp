#include <stdexcept>

#include <boost/make_shared.hpp>

#include "tessaline/avvideodecoder.hpp"
#include "tessaline/factoryoptions.hpp"
#include "tessaline/factoryparams.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_VDecoder(FactoryContext const& ctx) {
    ptree const& params = *ctx.params;
    bool const check_change_metadata = params.get<int>("check_metadata_changing", 0) != 0;
    int const errors_threshold = params.get<int>("error_threshold", 5);
    // Below one error a second the check would end the process before the first packet.
    if (errors_threshold < 1)
        throw std::runtime_error("VDecoder: error_threshold must be 1 or more, not " +
                                 std::to_string(errors_threshold));
    std::string const codec = params.get<std::string>("codec", "");
    bool const pass_frames = get_param_or_flag(params, "pass_frames", false);
    std::string const hwaccel = params.get<std::string>("hwaccel", "");
    bool const wait_for_key_frame = get_param_or_flag(params, "wait_for_key_frame", false);
    bool const reset_on_errors = get_param_or_flag(params, "reset_on_errors", false);
    auto decoder = boost::make_shared<AVVideoDecoder>(check_change_metadata, errors_threshold, codec, pass_frames,
                                                      hwaccel, wait_for_key_frame, reset_on_errors);
    if (auto input = params.get_optional<std::string>("input"))
        decoder->set_input_stream_name(*input);
    if (auto output = params.get_optional<std::string>("output"))
        decoder->set_output_stream_name(*output);
    apply_options(params, *decoder);
    return decoder;
}

}  // namespace zq::korvalis::tessaline::flowassembler

#include "tessaline/avaudioencoder.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/factoryoptions.hpp"
#include "tessaline/flowassembler.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

// Configurations name the FDK AAC encoder; FFmpeg's own AAC encoder stands in for it
// where FFmpeg was built without it.
std::string encoder_name(std::string codec) {
    if (codec == "libfaac")
        codec = "libfdk_aac";
    if (codec == "libfdk_aac" && !avcodec_find_encoder_by_name(codec.c_str()))
        codec = "aac";
    return codec;
}

}  // namespace

boost::shared_ptr<Filter> create_AEncoder(FactoryContext const& ctx) {
    auto const& params = *ctx.params;
    auto filter = boost::make_shared<AVAudioEncoder>(encoder_name(params.get<std::string>("codec")));
    if (auto const input = params.get_optional<std::string>("input"))
        filter->set_input_stream_name(*input);
    if (auto const output = params.get_optional<std::string>("output"))
        filter->set_output_stream_name(*output);
    apply_options(params, *filter);
    if (auto const language = params.get_optional<std::string>("language"))
        filter->set_language(*language);
    return filter;
}

}  // namespace zq::korvalis::tessaline::flowassembler

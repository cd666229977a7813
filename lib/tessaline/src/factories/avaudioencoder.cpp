// Module class "AEncoder": reads its keys and builds the AVAudioEncoder.
#include "tessaline/avaudioencoder.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/factoryoptions.hpp"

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

// Keys:
//   codec          text                  required
//   input, output  text, stream names    none
//   options        block                 none; handed to the encoder
//   language       text                  none
boost::shared_ptr<Filter> create_AEncoder(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    auto filter = boost::make_shared<AVAudioEncoder>(encoder_name(keys.required_text("codec")));
    apply_stream_names(keys, *filter);
    apply_options(keys, *filter);
    if (auto const language = keys.optional_text("language"))
        filter->set_language(*language);
    return filter;
}

}  // namespace zq::korvalis::tessaline::flowassembler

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

// Keys of "AEncoder":
//   codec     text   required           the FFmpeg encoder; "libfaac" and "libfdk_aac" are FFmpeg's "aac" where
//                                       FFmpeg lacks them
//   language  text   none               the language written into the stream's metadata
//   input     text   any audio stream   the name of the stream encoded
//   output    text   the module's name  the name of the encoded stream
//   options   block  none               FFmpeg encoder options
// Streams: takes the PCM stream named by "input" (without it, any PCM stream); makes one coded audio stream named by
// "output" (without it, by the module's name).
// Commands:
//   params  GET  none  -
//     answer: 200, a JSON object: "codec", then (once the input is described) the input's "sample_fmt" (FFmpeg's
//       number), "sample_rate", "channel_layout" (its mask) and "channels", then each key of "options" as given;
//       every value a string
//     effect: none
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

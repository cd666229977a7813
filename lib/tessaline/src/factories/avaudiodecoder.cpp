// Module class "ADecoder": reads its keys and builds the AVAudioDecoder.
#include "tessaline/avaudiodecoder.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/factoryoptions.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "ADecoder":
//   codec                    text                the stream's       the decoder
//   errors_threshold         integer, 1 or more  10                 refused packets in one second at which the
//                                                                   decoder is opened anew (or, with
//                                                                   exit_on_errors, the process ends); fewer open
//                                                                   it anew after the first second without any
//   exit_on_errors           flag                false              the threshold ends the process instead of
//                                                                   opening the decoder anew
//   check_metadata_changing  any value           none               accepted and without effect: changes are always
//                                                                   followed
//   input                    text                any audio stream   the name of the stream decoded
//   output                   text                the module's name  the name of the decoded stream
//   options                  block               none               FFmpeg decoder options
// Streams: takes the audio stream named by "input" (without it, any audio stream); makes one PCM stream named by
// "output" (without it, by the module's name).
boost::shared_ptr<Filter> create_ADecoder(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    keys.declare({"check_metadata_changing"});
    // A threshold below one would end the process as soon as the module exists.
    int const threshold = keys.number<int>("errors_threshold", 10, positive<int>());
    bool const exit_on_errors = keys.flag("exit_on_errors", false);
    auto filter = boost::make_shared<AVAudioDecoder>(threshold, exit_on_errors);
    if (auto const codec = keys.optional_text("codec"))
        filter->set_codec_name(*codec);
    apply_stream_names(keys, *filter);
    apply_options(keys, *filter);
    return filter;
}

}  // namespace zq::korvalis::tessaline::flowassembler

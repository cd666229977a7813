// Module class "ADecoder": reads its keys and builds the AVAudioDecoder.
#include "tessaline/avaudiodecoder.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/factoryoptions.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys:
//   check_metadata_changing  accepted, no effect: changes are always followed
//   errors_threshold         integer errors a second, 1+      10
//   codec                    text                             the stream's
//   input, output            text, stream names               none
//   options                  block                            none; handed to the decoder
boost::shared_ptr<Filter> create_ADecoder(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    keys.declare({"check_metadata_changing"});
    // A threshold below one would end the process as soon as the module exists.
    int const threshold = keys.number<int>("errors_threshold", 10, positive<int>());
    auto filter = boost::make_shared<AVAudioDecoder>(threshold);
    if (auto const codec = keys.optional_text("codec"))
        filter->set_codec_name(*codec);
    apply_stream_names(keys, *filter);
    apply_options(keys, *filter);
    return filter;
}

}  // namespace zq::korvalis::tessaline::flowassembler

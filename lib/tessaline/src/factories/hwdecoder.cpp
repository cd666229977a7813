// Keys of module class "HWDecoder":
//   input   text  (first video stream)  the stream to decode
//   output  text  (module name)         the name of the decoded stream
#include <boost/make_shared.hpp>

#include "tessaline/hw/hwdecoder.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_HWDecoder(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    auto decoder = boost::make_shared<HWVideoDecoder>();
    if (auto input = keys.optional_text("input"))
        decoder->set_input_stream_name(*input);
    if (auto output = keys.optional_text("output"))
        decoder->set_output_stream_name(*output);
    return decoder;
}

}  // namespace zq::korvalis::tessaline::flowassembler

// Module class "HWDecoder": reads its stream names and builds the Media SDK video decoder.
#include <boost/make_shared.hpp>

#include "tessaline/hw/hwdecoder.hpp"
#include "tessaline/hw/hwstreamnames.hpp"
#include "tessaline/flowassembler_factory.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "HWDecoder":
//   input   text  the first video stream  the name of the stream taken
//   output  text  the module's name       the name of the stream made
// Streams: takes the coded video stream named by "input" (without it, the first one); makes the decoded stream, in
// Media SDK surfaces, named by "output" (without it, by the module's name).
boost::shared_ptr<Filter> create_HWDecoder(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    return with_stream_names(keys, boost::make_shared<HWVideoDecoder>());
}

}  // namespace zq::korvalis::tessaline::flowassembler

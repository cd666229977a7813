// Keys of module class "HWDecoder":
//   input   text  (first video stream)  the stream to decode
//   output  text  (module name)         the name of the decoded stream
#include <boost/make_shared.hpp>

#include "tessaline/hw/hwdecoder.hpp"
#include "tessaline/hw/hwstreamnames.hpp"
#include "tessaline/flowassembler_factory.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_HWDecoder(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    return with_stream_names(keys, boost::make_shared<HWVideoDecoder>());
}

}  // namespace zq::korvalis::tessaline::flowassembler

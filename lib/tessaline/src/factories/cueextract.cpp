// Module class "CueExtract": builds the filter that turns a video encoder's cut cues into SCTE-35 packets.
#include <boost/make_shared.hpp>

#include "tessaline/cueextract.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "CueExtract":
//   stream  text  ""  the name of the video encoder's output whose cut cues are followed (they travel on NAME.data)
// Streams: passes every stream on under its name; makes an SCTE-35 data stream named after the module that carries
// the cues as sections.
boost::shared_ptr<Filter> create_CueExtract(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    return boost::make_shared<CueExtract>(keys.text("stream"));
}

}  // namespace zq::korvalis::tessaline::flowassembler

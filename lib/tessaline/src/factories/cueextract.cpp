// Module class "CueExtract".
//   key      type    default
//   stream   string  empty     module name of the video encoder whose cut cues are followed
#include <boost/make_shared.hpp>

#include "tessaline/cueextract.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_CueExtract(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    return boost::make_shared<CueExtract>(keys.text("stream"));
}

}  // namespace zq::korvalis::tessaline::flowassembler

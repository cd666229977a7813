// Module class "DtmfSpecify": reads its keys and builds the filter that moves DTMF cues to where their last key sounds.
#include "tessaline/dtmfspecify.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "DtmfSpecify":
//   pause_duration  integer, ms  50  added to the time found for a cue
boost::shared_ptr<Filter> create_DtmfSpecify(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    return boost::make_shared<DtmfSpecify>(keys.number<int>("pause_duration", 50));
}

}  // namespace zq::korvalis::tessaline::flowassembler

// Module class "DtmfSpecify": reads its keys and builds the filter that moves DTMF cues to where their last key sounds.
#include "tessaline/dtmfspecify.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "DtmfSpecify":
//   pause_duration  integer  50  milliseconds added to the time found for a cue
// Streams: takes the first PCM stream (its packets go no further) and DTMF cues; passes data streams and the cues on,
// each moved to where its last key sounds.
boost::shared_ptr<Filter> create_DtmfSpecify(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    return boost::make_shared<DtmfSpecify>(keys.number<int>("pause_duration", 50));
}

}  // namespace zq::korvalis::tessaline::flowassembler

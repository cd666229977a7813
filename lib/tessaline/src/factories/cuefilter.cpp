// Module class "CueFilter": reads the kind of cue it passes and builds the cue filter.
#include <boost/make_shared.hpp>

#include "tessaline/cuefilter.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "CueFilter":
//   allow  text  ""  the kind of cue passed: "splice_insert", "time_signal" or "dtmf"
// Streams: passes every stream on under its name; drops the cues of other kinds.
boost::shared_ptr<Filter> create_CueFilter(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    return boost::make_shared<CueFilter>(keys.text("allow"));
}

}  // namespace zq::korvalis::tessaline::flowassembler

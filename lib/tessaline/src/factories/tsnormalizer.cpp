// Module class "TSNormalizer": reads the jump limit and mode and builds the filter that unwraps 33-bit timestamps.
#include "tessaline/tsnormalizer.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"
#include "tessaline/splicetiming.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "TSNormalizer":
//   max_jump          integer, seconds     1000   a step of more than this either way is a jump; 0: none (in continue
//                                                 mode a step back of more than one second is a jump as well)
//   continue_on_jump  tree boolean         true   continue mode: after a jump every stream goes on one step after its
//                                                 last output; false: strict mode
//   scte_remux        tree boolean         false  keeps a cue packet's lead before its splice time
//   splice_horizon    integer, 1 to 43200  10800  seconds: an SCTE-35 cue whose splice time lies farther ahead is
//                                                 refused
// Streams: passes every stream on under its name, the 33-bit timestamps unwrapped onto one timeline.
boost::shared_ptr<Filter> create_TSNormalizer(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    // The threshold is kept in 90 kHz ticks.
    constexpr command::ts_type max_seconds = std::numeric_limits<command::ts_type>::max() / 90000;
    return boost::make_shared<TSNormalizer>(keys.number<command::ts_type>("max_jump", 1000, {0, max_seconds}),
                                            keys.typed_boolean("continue_on_jump", true),
                                            keys.typed_boolean("scte_remux", false), splice_horizon(keys));
}

}  // namespace zq::korvalis::tessaline::flowassembler

// Module class "SyncGop": reads its streams and "cue_frame" and builds the GOP slicer.
#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"
#include "tessaline/syncgop.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys:
//   streams         block of stream-name keys   every stream
//   cue_frame       flag                        false
//   splice_horizon  integer seconds             10800 (1 to 43200): a cue whose time lies
//                                               farther ahead is refused
boost::shared_ptr<Filter> create_SyncGop(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    auto const streams = keys.names_in("streams");
    return boost::make_shared<SyncGop>(keys.flag("cue_frame", false), streams, splice_horizon(keys));
}

}  // namespace zq::korvalis::tessaline::flowassembler

// Module class "SyncStreams": reads its keys and builds the filter that makes a channel begin with video.
#include "tessaline/syncstreams.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "SyncStreams":
//   state  boolean  off  starts holding streams to common windows when true
boost::shared_ptr<Filter> create_SyncStreams(FactoryContext const& ctx) {
    return boost::make_shared<SyncStreams>(ModuleKeys(ctx).boolean("state", false));
}

}  // namespace zq::korvalis::tessaline::flowassembler

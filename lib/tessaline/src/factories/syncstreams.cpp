// Module class "SyncStreams": reads its keys and builds the filter that makes a channel begin with video.
#include "tessaline/syncstreams.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "SyncStreams":
//   state  boolean words  false  starts holding the streams to common windows; changed over HTTP
// Streams: passes every stream on under its name, the output beginning with video.
boost::shared_ptr<Filter> create_SyncStreams(FactoryContext const& ctx) {
    return boost::make_shared<SyncStreams>(ModuleKeys(ctx).boolean("state", false));
}

}  // namespace zq::korvalis::tessaline::flowassembler

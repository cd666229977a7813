// Module class "ForceStreams": reads its keys and builds the filter that keeps audio in step with video.
#include "tessaline/forcestreams.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "ForceStreams":
//   state  boolean words  false  starts holding audio and video to common windows; changed over HTTP
// Streams: passes every stream on under its name.
boost::shared_ptr<Filter> create_ForceStreams(FactoryContext const& ctx) {
    return boost::make_shared<ForceStreams>(ModuleKeys(ctx).boolean("state", false));
}

}  // namespace zq::korvalis::tessaline::flowassembler

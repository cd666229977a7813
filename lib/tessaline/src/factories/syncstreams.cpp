// Module class "SyncStreams": reads its keys and builds the filter that makes a channel begin with video.
#include "tessaline/syncstreams.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "SyncStreams":
//   state  boolean words  false  starts holding the streams to common windows; changed over HTTP
// Streams: passes every stream on under its name, the output beginning with video.
// Commands:
//   on     GET  none  no
//     answer: 200 "on"
//     effect: the streams are held to common windows from now on
//   off    GET  none  no
//     answer: 200 "off"
//     effect: the streams pass as they come; what is held is let go on the module's thread
//   state  GET  none  -
//     answer: 200, "on" or "off"
//     effect: none
boost::shared_ptr<Filter> create_SyncStreams(FactoryContext const& ctx) {
    return boost::make_shared<SyncStreams>(ModuleKeys(ctx).boolean("state", false));
}

}  // namespace zq::korvalis::tessaline::flowassembler

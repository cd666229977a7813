// Module class "TestMangleStream": reads the chances and window and builds the reordering test filter.
#include "tessaline/testmanglestream.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "TestMangleStream":
//   drop     number   0    chance that a packet leaving the window is dropped
//   shuffle  number   0    chance that the oldest packet is swapped with a later one
//   queue    integer  100  packets held in the window
// A test filter.
//
// Streams: passes every stream on under its name, some packets swapped or dropped.
boost::shared_ptr<Filter> create_TestMangleStream(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    return boost::make_shared<TestMangleStream>(keys.number<double>("drop", 0.0), keys.number<double>("shuffle", 0.0),
                                                keys.number<int>("queue", 100));
}

}  // namespace zq::korvalis::tessaline::flowassembler

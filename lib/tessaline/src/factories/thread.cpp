// Module class "Thread": reads the queue limit and builds the ThreadRunner pass-through.
#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"
#include "tessaline/threadrunner.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "Thread":
//   qsize  integer, -1 or more  64  messages its second queue holds; -1: no limit
// A module whose class is exactly "Thread" is passed through and never made; "Thread2" or any longer name that starts
// with it makes this pass-through with a queue and thread of its own.
//
// Streams: passes every stream on under its name.
boost::shared_ptr<Filter> create_Thread(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    int const qsize = keys.number<int>("qsize", 64, {-1, std::numeric_limits<int>::max()});
    return boost::make_shared<ThreadRunner>(static_cast<unsigned int>(qsize));
}

}  // namespace zq::korvalis::tessaline::flowassembler

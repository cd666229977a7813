// Module class "MonoChecker": no keys; builds the pass-through that forwards every message unchanged.
#include <boost/make_shared.hpp>

#include "tessaline/monochecker.hpp"
#include "tessaline/flowassembler_factory.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "MonoChecker": none.
// Streams: passes every stream on under its name.
boost::shared_ptr<Filter> create_MonoChecker(FactoryContext const&) {
    return boost::make_shared<MonoChecker>();
}

}  // namespace zq::korvalis::tessaline::flowassembler

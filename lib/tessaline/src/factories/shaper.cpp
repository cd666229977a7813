// Module class "Shaper": builds the filter that releases media no faster than real time.
#include "tessaline/shaper.hpp"
#include "tessaline/flowassembler_factory.hpp"

#include <boost/make_shared.hpp>

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "Shaper": none.
// Streams: passes every stream on under its name, no faster than real time.
boost::shared_ptr<Filter> create_Shaper(FactoryContext const&) {
    return boost::make_shared<Shaper>();
}

}  // namespace zq::korvalis::tessaline::flowassembler

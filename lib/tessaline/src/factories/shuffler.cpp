// Module class "Shuffler": builds the test filter that emits media packets in random order.
#include "tessaline/shuffler.hpp"
#include "tessaline/flowassembler_factory.hpp"

#include <boost/make_shared.hpp>

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "Shuffler": none.
// A test filter: batches of 100 packets.
//
// Streams: passes every stream on under its name, media packets in random order.
boost::shared_ptr<Filter> create_Shuffler(FactoryContext const&) {
    return boost::make_shared<Shuffler>();
}

}  // namespace zq::korvalis::tessaline::flowassembler

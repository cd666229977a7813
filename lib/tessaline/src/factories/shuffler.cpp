// Module class "Shuffler": builds the test filter that emits media packets in random order.
#include "tessaline/shuffler.hpp"
#include "tessaline/flowassembler_factory.hpp"

#include <boost/make_shared.hpp>

namespace zq::korvalis::tessaline::flowassembler {

// "Shuffler" has no keys: batches of 100 packets.
boost::shared_ptr<Filter> create_Shuffler(FactoryContext const&) {
    return boost::make_shared<Shuffler>();
}

}  // namespace zq::korvalis::tessaline::flowassembler

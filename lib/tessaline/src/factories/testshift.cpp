// Module class "TestShift": builds the test filter that offsets decoding timestamps per stream kind.
#include "tessaline/testshift.hpp"
#include "tessaline/flowassembler_factory.hpp"

#include <boost/make_shared.hpp>

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "TestShift": none.
// A test filter; its offsets are set over HTTP ("setshift").
//
// Streams: passes every stream on under its name, decoding timestamps moved by a per-kind offset.
boost::shared_ptr<Filter> create_TestShift(FactoryContext const&) {
    return boost::make_shared<TestShift>();
}

}  // namespace zq::korvalis::tessaline::flowassembler

// Module class "TestShift": builds the test filter that offsets decoding timestamps per stream kind.
#include "tessaline/testshift.hpp"
#include "tessaline/flowassembler_factory.hpp"

#include <boost/make_shared.hpp>

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "TestShift": none.
// A test filter; its offsets are set over HTTP ("setshift").
//
// Streams: passes every stream on under its name, decoding timestamps moved by a per-kind offset.
// Commands:
//   getshift  GET  none  -
//     answer: 200, "v = V, a = A, s = S, d = D": the offsets added to video, audio, subtitle and data timestamps
//     effect: none
//   setshift  GET  v=TICKS, a=TICKS, s=TICKS, d=TICKS  no
//     answer: 200 when one of them is a whole number that keeps its offset in range; 400 otherwise
//     effect: adds TICKS to the offsets named
boost::shared_ptr<Filter> create_TestShift(FactoryContext const&) {
    return boost::make_shared<TestShift>();
}

}  // namespace zq::korvalis::tessaline::flowassembler

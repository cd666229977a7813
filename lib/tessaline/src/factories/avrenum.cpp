// Module class "AVRenum": no keys; builds the filter that renumbers every stream onto one wall-clock timeline.
#include "tessaline/avrenum.hpp"
#include "tessaline/flowassembler_factory.hpp"

#include <boost/make_shared.hpp>

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "AVRenum": none.
// Streams: makes each stream it takes again as MODULE.NAME (an AVRenum named renum makes renum.source.v.0 of
// source.v.0), renumbered onto the wall clock.
boost::shared_ptr<Filter> create_AVRenum(FactoryContext const&) {
    return boost::make_shared<AVRenum>();
}

}  // namespace zq::korvalis::tessaline::flowassembler

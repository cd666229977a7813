// Module class "FixSubTimestamp": no keys; builds the filter that aligns decoded subtitles' times with their packets.
#include "tessaline/fixsubtimestamp.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/flowassembler.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "FixSubTimestamp": none.
// Streams: takes decoded subtitle streams; makes one subtitle stream named after the module, its times those of its
// packets.
boost::shared_ptr<Filter> create_FixSubTimestamp(FactoryContext const&) {
    return boost::make_shared<FixSubTimestamp>();
}

}  // namespace zq::korvalis::tessaline::flowassembler

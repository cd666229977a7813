// Module class "FixSubTimestamp": no keys; builds the filter that aligns decoded subtitles' times with their packets.
#include "tessaline/fixsubtimestamp.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/flowassembler.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys: none.
boost::shared_ptr<Filter> create_FixSubTimestamp(FactoryContext const&) {
    return boost::make_shared<FixSubTimestamp>();
}

}  // namespace zq::korvalis::tessaline::flowassembler

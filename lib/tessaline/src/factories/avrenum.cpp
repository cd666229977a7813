// Module class "AVRenum": no keys; builds the filter that renumbers every stream onto one wall-clock timeline.
#include "tessaline/avrenum.hpp"
#include "tessaline/flowassembler_factory.hpp"

#include <boost/make_shared.hpp>

namespace zq::korvalis::tessaline::flowassembler {

// Keys: none.
boost::shared_ptr<Filter> create_AVRenum(FactoryContext const&) {
    return boost::make_shared<AVRenum>();
}

}  // namespace zq::korvalis::tessaline::flowassembler

// Module class "SCTEInject": no keys.
#include <boost/make_shared.hpp>

#include "tessaline/scteinject.hpp"
#include "tessaline/flowassembler_factory.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_SCTEInject(FactoryContext const&) {
    return boost::make_shared<SCTEInject>();
}

}  // namespace zq::korvalis::tessaline::flowassembler

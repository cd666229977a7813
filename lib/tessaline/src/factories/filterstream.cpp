#include <boost/make_shared.hpp>

#include "tessaline/filterstream.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_FilterStream(FactoryContext const& ctx) {
    auto const& params = *ctx.params;
    return boost::make_shared<FilterStream>(params.empty() ? ctx.suffix : params.begin()->first);
}

}  // namespace zq::korvalis::tessaline::flowassembler

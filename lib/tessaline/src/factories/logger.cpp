#include <boost/make_shared.hpp>

#include "tessaline/logger.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_Logger(FactoryContext const& ctx) {
    return boost::make_shared<Logger>(ctx.params->get<std::string>("tag", ctx.suffix), 100);
}

}  // namespace zq::korvalis::tessaline::flowassembler

#include <boost/make_shared.hpp>

#include "tessaline/threadrunner.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_Thread(FactoryContext const& ctx) {
    int qsize = ctx.params->get<int>("qsize", 64);
    return boost::make_shared<ThreadRunner>(static_cast<unsigned int>(qsize));
}

}  // namespace zq::korvalis::tessaline::flowassembler

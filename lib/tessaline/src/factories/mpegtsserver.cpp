#include <boost/make_shared.hpp>

#include "tessaline/mpegts.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_MpegTsServer(FactoryContext const& ctx) {
    ptree const& params = *ctx.params;
    auto const addr = params.get<std::string>("addr");
    int const listen = params.get<int>("listen", 1);
    return boost::make_shared<TsServerFilter>(addr, listen);
}

}  // namespace zq::korvalis::tessaline::flowassembler

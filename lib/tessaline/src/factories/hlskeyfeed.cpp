#include <boost/make_shared.hpp>

#include "tessaline/hlskeyfeed.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_HlsKeyFeed(FactoryContext const& ctx) {
    ptree const& params = *ctx.params;
    bool const realtime = params.count("realtime") > 0;
    auto const type = params.get<std::string>("type", "VOD");
    auto const resource_id = params.get<std::string>("resource_id");
    auto const keyserver = params.get<std::string>("keyserver");
    return boost::make_shared<HlsKeySimple>(keyserver, resource_id, type, realtime);
}

}  // namespace zq::korvalis::tessaline::flowassembler

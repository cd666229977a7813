#include <boost/make_shared.hpp>

#include "tessaline/dashsrv.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// A missing key, or a value that does not convert as a whole, gives the default.
boost::shared_ptr<Filter> create_DashServer(FactoryContext const& ctx) {
    ptree const& p = *ctx.params;
    return boost::make_shared<DashSrv>(p.get<std::string>("rootdir", "/tmp/dash"), p.get<std::string>("ip", ""),
                                       p.get<int>("listen", 5), p.get<int>("maxclients", 500),
                                       p.get<int>("url_offset", 0), p.get<bool>("no_timeline", false),
                                       p.get<int>("segment_duration", 6), p.get<int>("presentation_delay", 0));
}

}  // namespace zq::korvalis::tessaline::flowassembler

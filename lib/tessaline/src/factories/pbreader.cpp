#include <boost/make_shared.hpp>

#include "tessaline/pbreader.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_PbReader(FactoryContext const& ctx) {
    auto reader = boost::make_shared<PbReader>();
    if (auto channel = ctx.params->get<std::string>("channel", ""); !channel.empty())
        reader->set_channel(channel);
    return reader;
}

}  // namespace zq::korvalis::tessaline::flowassembler

#include <boost/make_shared.hpp>

#include "tessaline/hlscontrol.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_HlsControl(FactoryContext const& ctx) {
    auto seconds = ctx.params->get_optional<int>("treshold");
    if (!seconds)
        seconds = ctx.params->get_optional<int>("threshold");
    return boost::make_shared<HlsControl>(seconds.value_or(4));
}

}  // namespace zq::korvalis::tessaline::flowassembler

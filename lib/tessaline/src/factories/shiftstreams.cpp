#include "tessaline/shiftstreams.hpp"

#include <boost/make_shared.hpp>

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_ShiftStreams(FactoryContext const& ctx) {
    return boost::make_shared<ShiftStreams>(ctx.params->get<int>("shift_ms", 0));
}

}  // namespace zq::korvalis::tessaline::flowassembler

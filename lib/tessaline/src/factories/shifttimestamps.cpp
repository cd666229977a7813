#include "tessaline/shifttimestamps.hpp"

#include <boost/make_shared.hpp>

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_ShiftTimestamps(FactoryContext const& ctx) {
    return boost::make_shared<ShiftTimestamps>(ctx.params->get<command::ts_type>("offset", ShiftTimestamps::learn));
}

}  // namespace zq::korvalis::tessaline::flowassembler

// Module class "SCTEInsert".
//   key       type             default
//   channel   string           required  name of the channel the generated data stream belongs to
//   timeout   int              120       kept, governs nothing
//   shift     int              30        kept, governs nothing
//   duration  unsigned 16-bit  60        break duration of the splice-outs, in seconds
#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"
#include "tessaline/scteinsert.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_SCTEInsert(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    auto channel = keys.required_text("channel");
    int const timeout = keys.number<int>("timeout", 120);
    int const shift = keys.number<int>("shift", 30);
    int const duration = keys.number<uint16_t>("duration", 60);
    return boost::make_shared<SCTEInsert>(std::move(channel), timeout, shift, duration);
}

}  // namespace zq::korvalis::tessaline::flowassembler

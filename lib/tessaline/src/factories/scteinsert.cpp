// Module class "SCTEInsert": reads its channel and break length and builds the test source of SCTE-35 splice_inserts.
#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"
#include "tessaline/scteinsert.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "SCTEInsert":
//   channel   text                 required  the name of the channel of the data stream it makes
//   duration  integer, 0 to 65535  60        break duration of the splice-outs, in seconds
//   timeout   integer              120       kept, governs nothing
//   shift     integer              30        kept, governs nothing
// A test source: a splice-out and a splice-in every 60 s.
//
// Streams: makes an SCTE-35 data stream named after the module in the channel "channel".
boost::shared_ptr<Filter> create_SCTEInsert(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    auto channel = keys.required_text("channel");
    int const timeout = keys.number<int>("timeout", 120);
    int const shift = keys.number<int>("shift", 30);
    int const duration = keys.number<uint16_t>("duration", 60);
    return boost::make_shared<SCTEInsert>(std::move(channel), timeout, shift, duration);
}

}  // namespace zq::korvalis::tessaline::flowassembler

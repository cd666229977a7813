// Module class "HlsControl": reads the threshold and builds the watchdog on live segment times.
#include <boost/make_shared.hpp>

#include "tessaline/hlscontrol.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "HlsControl":
//   treshold   integer, 0 or more  4  seconds a segment's end may lie from the wall clock before the process ends
//   threshold  integer, 0 or more  4  the same, when "treshold" is absent
// Streams: passes the announcements of written segments on unchanged.
boost::shared_ptr<Filter> create_HlsControl(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    auto seconds = keys.optional_number<int>("treshold", non_negative<int>());
    auto const spelled = keys.optional_number<int>("threshold", non_negative<int>());
    return boost::make_shared<HlsControl>(seconds.value_or(spelled.value_or(4)));
}

}  // namespace zq::korvalis::tessaline::flowassembler

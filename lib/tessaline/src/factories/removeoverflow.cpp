// Module class "RemoveOverflow": reads the clock size and builds the filter that keeps slice timestamps narrow.
#include "tessaline/removeoverflow.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "RemoveOverflow":
//   segment_length  integer, 1 to 2147483  4     seconds of slices held at least as one batch
//   size_ts         integer, 1 to 62       32    the clock's width in bits (of 90 kHz ticks)
//   streams         block                  none  names of streams, as keys, that must have come before slices are
//                                                held
// Streams: takes GOP slices and passes them on, their timestamps kept within the clock.
boost::shared_ptr<Filter> create_RemoveOverflow(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    auto names = keys.names_in("streams");
    std::erase(names, "");
    return boost::make_shared<RemoveOverflow>(keys.number<int>("segment_length", 4, segment_seconds<int>()),
                                              keys.number<int>("size_ts", 32, {1, 62}),
                                              std::set<std::string>(names.begin(), names.end()));
}

}  // namespace zq::korvalis::tessaline::flowassembler

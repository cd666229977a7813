// Module class "DropCache": reads its "timeout" period and builds the filter that drops segments from the page cache.
#include "tessaline/dropcache.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "DropCache":
//   timeout  integer, 1 or more  1800000  milliseconds of one period
// Streams: takes the announcements of written segments and passes nothing on: a sink.
// Place: after a FileHlsSaver, in a branch of its own beside an M3U8Maker (which passes no segment on).
boost::shared_ptr<Filter> create_DropCache(FactoryContext const& ctx) {
    return boost::make_shared<DropCache>(ModuleKeys(ctx).number<int>("timeout", 1800000, positive<int>()));
}

}  // namespace zq::korvalis::tessaline::flowassembler

// Module class "TestDrop": reads the drop rhythm, bursts or GOP and builds the packet-dropping test filter.
#include "tessaline/testdrop.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "TestDrop":
//   Streams               block               none      per-stream mode: one block per stream, keyed by its name
//   Streams.<name>.rate   integer, 0 or more  required  packets of that stream passed between drops
//   Streams.<name>.count  integer, 0 or more  required  packets dropped each time
//   gop                   integer, 0 or more  none      GOP mode: the GOP of the first video stream dropped whole
//                                                       (0 is the first), with the sound of its span
//   period                integer, 0 or more  1         burst mode (no Streams): milliseconds from one burst to the
//                                                       next
//   timeout               integer, 0 or more  0         burst mode: milliseconds of media dropped per burst (whole
//                                                       seconds)
//   delay                 integer, 0 or more  0         burst mode: milliseconds of pause before the first audio
//                                                       after a burst
// A test filter.
//
// Streams: passes every stream on under its name, some packets dropped.
boost::shared_ptr<Filter> create_TestDrop(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    if (auto const* streams = keys.child("Streams")) {
        TestDrop::Streams table;
        for (auto const& [name, block] : *streams) {
            ModuleKeys const stream(block, keys.path_of("Streams") + "." + name);
            TestDrop::DropPerStream drop;
            drop._rate = stream.required_number<int>("rate", non_negative<int>());
            drop._drop_count = stream.required_number<int>("count", non_negative<int>());
            table.try_emplace(name, drop);
        }
        if (!table.empty())
            return boost::make_shared<TestDrop>(std::move(table));
    }
    if (auto const gop = keys.optional_number<int>("gop", non_negative<int>()))
        return boost::make_shared<TestDrop>(TestDrop::Gop{*gop});
    return boost::make_shared<TestDrop>(keys.number<int>("period", 1, non_negative<int>()),
                                        keys.number<int>("timeout", 0, non_negative<int>()),
                                        keys.number<int>("delay", 0, non_negative<int>()));
}

}  // namespace zq::korvalis::tessaline::flowassembler

// Module class "FilterStream": names the kept stream by its first key or its module name; builds FilterStream.
#include <boost/make_shared.hpp>

#include "tessaline/filterstream.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "FilterStream":
//   <stream name>  any value  the name's "#" suffix  the module's first key, whatever it is ("class" too): the name
//                                                    of the stream kept
// Without keys, the module name's "#" suffix names the stream (FilterStream#video keeps "video").
//
// Streams: passes the stream of that name, its description, packets, cues and end; drops those of other streams;
// passes the messages of no stream.
boost::shared_ptr<Filter> create_FilterStream(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    if (keys.tree().empty())
        return boost::make_shared<FilterStream>(ctx.suffix);
    auto const stream = keys.tree().begin()->first;
    keys.has(stream);
    return boost::make_shared<FilterStream>(stream);
}

}  // namespace zq::korvalis::tessaline::flowassembler

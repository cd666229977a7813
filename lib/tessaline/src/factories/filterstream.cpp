// Module class "FilterStream": names the kept stream by its first own key or its module name; builds FilterStream.
#include <algorithm>

#include <boost/make_shared.hpp>

#include "tessaline/filterstream.hpp"
#include "tessaline/modulekeys.hpp"
#include "tessaline/modulekeytable.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "FilterStream":
//   <stream name>  any value  the name's "#" suffix  the first key other than "class" and "queue_bytes": the name of
//                                                    the stream kept, whole ("renum.source.v.0" "")
// Without such a key, the module name's "#" suffix names the stream (FilterStream#video keeps "video"). Further keys
// are unknown keys.
//
// Streams: passes the stream of that name, its description, packets, cues and end; drops those of other streams;
// passes the messages of no stream.
boost::shared_ptr<Filter> create_FilterStream(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    // "class" leads most modules' keys: the stream's name is the first key a module of
    // any class would not take.
    auto const every_module = keys_of_every_module();
    for (auto const& [key, value] : keys.tree())
        if (std::find(every_module.begin(), every_module.end(), key) == every_module.end()) {
            keys.has(key);
            return boost::make_shared<FilterStream>(key);
        }
    return boost::make_shared<FilterStream>(ctx.suffix);
}

}  // namespace zq::korvalis::tessaline::flowassembler

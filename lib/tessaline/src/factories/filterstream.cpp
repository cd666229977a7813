// Module class "FilterStream": names the kept stream by its first key or its module name; builds FilterStream.
#include <boost/make_shared.hpp>

#include "tessaline/filterstream.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys: none; the module's first key, whatever it is, names the stream it keeps; without
// keys the module name's "#" suffix does.
boost::shared_ptr<Filter> create_FilterStream(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    if (keys.tree().empty())
        return boost::make_shared<FilterStream>(ctx.suffix);
    auto const stream = keys.tree().begin()->first;
    keys.has(stream);
    return boost::make_shared<FilterStream>(stream);
}

}  // namespace zq::korvalis::tessaline::flowassembler

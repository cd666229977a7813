#include "tessaline/filtercomplex.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/factoryoptions.hpp"
#include "tessaline/modulekeys.hpp"

// Keys of a "FilterComplex" module:
//   options  block  -  "filter_scheme": the input and output streams, "[a][b]->[out]"
//                      entries separated by ";"; "filter_line": the graph between them

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_FilterComplex(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    auto filter = boost::make_shared<FilterComplex>();
    keys.declare({"options"});
    apply_options(keys.tree(), *filter);
    try {
        filter->scheme_parser();
    } catch (std::invalid_argument const& e) {
        throw BadKey("key \"" + keys.path_of("options.filter_scheme") + "\": " + e.what());
    }
    return filter;
}

}  // namespace zq::korvalis::tessaline::flowassembler

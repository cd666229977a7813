// Module class "FilterComplex": builds the multi-input libavfilter graph from its scheme and line.
#include "tessaline/filtercomplex.hpp"

#include "tessaline/factoryoptions.hpp"

// Keys of a "FilterComplex" module:
//   options  block  -  "filter_scheme": the input and output streams, "[a][b]->[out]"
//                      entries separated by ";"; "filter_line": the graph between them

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_FilterComplex(FactoryContext const& ctx) {
    auto filter = create_with_options<FilterComplex>(ctx);
    // A scheme that cannot be read ends the job at its start, not at its first stream.
    try {
        filter->scheme_parser();
    } catch (std::invalid_argument const& e) {
        throw BadKey("key \"options.filter_scheme\": " + std::string(e.what()));
    }
    return filter;
}

}  // namespace zq::korvalis::tessaline::flowassembler

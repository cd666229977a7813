// Module class "FilterComplex": builds the multi-input libavfilter graph from its scheme and line.
#include "tessaline/filtercomplex.hpp"

#include "tessaline/factoryoptions.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "FilterComplex":
//   options                block  none      the graph:
//   options.filter_scheme  text   required  its inputs and outputs, "[a][b]->[out]" entries separated by ";": each
//                                           name in brackets is a stream name
//   options.filter_line    text   ""        the FFmpeg filter graph between them, which names the same labels
// Streams: takes the streams the scheme's inputs name; makes the streams its outputs name, in the first input's
// channel.
// Decoded frames (a VDecoder's pass_frames) are taken as the raw pictures they hold.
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

// Module class "AudioFilters": builds the libavfilter PCM converter from its options.
#include "tessaline/audiofilters.hpp"

#include "tessaline/factoryoptions.hpp"

// Keys of an "AudioFilters" module:
//   options  block  -  "layout", "nc", "pan", "samplerate", "sample_format", "volume",
//                      "filter", read at the first packet

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_AudioFilters(FactoryContext const& ctx) {
    return create_with_options<AudioFilters>(ctx);
}

}  // namespace zq::korvalis::tessaline::flowassembler

#include "tessaline/audiofilters.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/factoryoptions.hpp"
#include "tessaline/modulekeys.hpp"

// Keys of an "AudioFilters" module:
//   options  block  -  "layout", "nc", "pan", "samplerate", "sample_format", "volume",
//                      "filter", read at the first packet

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_AudioFilters(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    auto filter = boost::make_shared<AudioFilters>();
    keys.declare({"options"});
    apply_options(keys.tree(), *filter);
    return filter;
}

}  // namespace zq::korvalis::tessaline::flowassembler

#include "tessaline/videofilter.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/factoryoptions.hpp"
#include "tessaline/modulekeys.hpp"

// Keys of a "VideoFilter" module:
//   options  block  -  the chain's stages, read at the first picture

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_VideoFilter(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    auto filter = boost::make_shared<VideoFilter>();
    keys.declare({"options"});
    apply_options(keys.tree(), *filter);
    return filter;
}

}  // namespace zq::korvalis::tessaline::flowassembler

// Module class "ImageResampler": builds the libswscale picture converter from its options.
#include <boost/make_shared.hpp>

#include "tessaline/factoryoptions.hpp"
#include "tessaline/imageresampler.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys:
//   options  block   none; handed to the resampler
boost::shared_ptr<Filter> create_ImageResampler(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    auto resampler = boost::make_shared<ImageResampler>();
    apply_options(keys, *resampler);
    return resampler;
}

}  // namespace zq::korvalis::tessaline::flowassembler

#include <boost/make_shared.hpp>

#include "tessaline/factoryoptions.hpp"
#include "tessaline/imageresampler.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_ImageResampler(FactoryContext const& ctx) {
    auto resampler = boost::make_shared<ImageResampler>();
    apply_options(*ctx.params, *resampler);
    return resampler;
}

}  // namespace zq::korvalis::tessaline::flowassembler

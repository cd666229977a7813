#include "tessaline/avsubtitledecoder.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/factoryoptions.hpp"
#include "tessaline/flowassembler.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_SDecoder(FactoryContext const& ctx) {
    auto const& params = *ctx.params;
    auto const lang = params.get<std::string>("lang", "");
    int const duration = params.get<int>("txt_duration", 5000);
    bool const transparent = params.get<bool>("txt_transparent", false);
    int const region = params.get<int>("txt_default_region", -1);
    auto const page = params.get<std::string>("txt_page", "*");
    bool const as_text = params.get<std::string>("txt_format", "") == "text";
    auto filter = boost::make_shared<AVSubtitleDecoder>(lang, duration, transparent, as_text, page, region);
    apply_options(params, *filter);
    return filter;
}

}  // namespace zq::korvalis::tessaline::flowassembler

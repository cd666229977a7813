// Module class "SDecoder": reads its keys and builds the AVSubtitleDecoder.
#include "tessaline/avsubtitledecoder.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/factoryoptions.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys:
//   lang                text                                   ""
//   txt_duration        integer milliseconds                   5000
//   txt_transparent     tree boolean                           false
//   txt_default_region  integer                                -1
//   txt_page            text                                   "*"
//   txt_format          text, "text" for plain text            ""
//   options             block                                  none; handed to the decoder
boost::shared_ptr<Filter> create_SDecoder(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    auto const lang = keys.text("lang");
    int const duration = keys.number<int>("txt_duration", 5000);
    bool const transparent = keys.typed_boolean("txt_transparent", false);
    int const region = keys.number<int>("txt_default_region", -1);
    auto const page = keys.text("txt_page", "*");
    bool const as_text = keys.text("txt_format") == "text";
    auto filter = boost::make_shared<AVSubtitleDecoder>(lang, duration, transparent, as_text, page, region);
    apply_options(keys, *filter);
    return filter;
}

}  // namespace zq::korvalis::tessaline::flowassembler

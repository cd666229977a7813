// Module class "SDecoder": reads its keys and builds the AVSubtitleDecoder.
#include "tessaline/avsubtitledecoder.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/factoryoptions.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "SDecoder":
//   lang                text          ""     the language of the subtitles decoded, from the stream's "language" list
//                                            ("rus#2": its second); empty: the first
//   txt_page            text          "*"    the teletext pages decoded; with "*" the txt_ keys below have no effect
//   txt_format          text          ""     "text": teletext as plain text; otherwise as bitmaps
//   txt_duration        integer       5000   milliseconds a teletext page is shown
//   txt_transparent     tree boolean  false  teletext bitmaps have a transparent background
//   txt_default_region  integer       -1     the teletext default character set region; -1: the decoder's
//   options             block         none   FFmpeg decoder options
// Streams: takes the subtitle stream last described; makes one decoded subtitle stream named after the module.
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

// Module class "SimpleDemuxer": reads one URL and its keys and builds a single AVDemuxer.
#include <boost/make_shared.hpp>

#include "tessaline/avdemuxer.hpp"
#include "tessaline/demuxerconfig.hpp"
#include "tessaline/factoryoptions.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys:
//   loop          word flag                 false
//   channel_name  text                      ""
//   shift_ts      shift flag                "no"
//   uri           text, one URL             ""
//   streamname    text                      "{{name}}.{{type}}.{{#}}"
//   programs      block of integer keys     all programs
//   options       block                     none; handed to the demuxer
boost::shared_ptr<Filter> create_SimpleDemuxer(FactoryContext const& ctx) {
    namespace dc = demuxerconfig;
    ModuleKeys const keys(ctx);
    bool const loop = dc::word_flag(keys, "loop");
    auto const channel_name = keys.text("channel_name");
    bool const shift_ts = dc::shift_flag(keys);
    AVDemuxer::Params p(keys.text("uri"));
    p._loop = loop;
    p._name = channel_name;
    p._shift_ts = shift_ts;
    p._name_template = keys.text("streamname", p._name_template);
    p._program_names = dc::programs(keys);
    auto demuxer = boost::make_shared<AVDemuxer>(p);
    apply_options(keys, *demuxer);
    return demuxer;
}

}  // namespace zq::korvalis::tessaline::flowassembler

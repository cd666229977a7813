// Module class "SimpleDemuxer": reads one URL and its keys and builds a single AVDemuxer.
#include <boost/make_shared.hpp>

#include "tessaline/avdemuxer.hpp"
#include "tessaline/demuxerconfig.hpp"
#include "tessaline/factoryoptions.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "SimpleDemuxer":
//   uri           text               ""            the input URL
//   channel_name  text               ""            the channel's name; empty: the URL
//   loop          word flag          false         plays the input again at its end, without end
//   shift_ts      shift flag         false         timestamps start at 0
//   streamname    text               "{{name}}.{{type}}.{{#}}"  the template of the stream names (see Stream names)
//   programs      block of integers  all programs  the programme numbers taken, as keys; the streams of others are
//                                                  named "not_used" and dropped
//   options       block              none          FFmpeg input options
// Streams: makes one stream per video, audio, subtitle and data stream of the input, named by "streamname" (by
// default MODULE.v.0, MODULE.a.0, MODULE.a.1, ...), in a channel named by "channel_name" or else the URL.
// Place: a source that ends: at the input's end its streams end and the job ends once they have reached the outputs,
// unless "loop".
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

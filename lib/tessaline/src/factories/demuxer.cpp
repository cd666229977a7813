// Module class "Demuxer": reads one URL or a list of them and builds a MetaDemuxer over them.
#include <boost/make_shared.hpp>

#include "tessaline/demuxerconfig.hpp"
#include "tessaline/factoryoptions.hpp"
#include "tessaline/metademuxer.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "Demuxer":
//   uri           text, or block         required      the input URL; or a block whose keys are URLs, tried in turn,
//                                                      the next whenever a run ends
//   channel_name  text                   ""            the channel's name; empty: the URL
//   shift_ts      shift flag             false         timestamps start at 0
//   timeout       integer, 0 to 2147483  0             seconds an open or a read may take before the input is given
//                                                      up; 0: no limit
//   loop          tree boolean           false         keeps the packets read and plays them again at the end,
//                                                      without end, each pass after every stream's end
//   streamname    text                   "{{name}}.{{type}}.{{#}}"  the template of the stream names (see Stream
//                                                      names)
//   realtime      tree boolean           false         reads no faster than the video's timestamps
//   programs      block of integers      all programs  the programme numbers taken, as keys; the streams of others
//                                                      are named "not_used" and dropped
//   options       block                  none          FFmpeg input options, handed to every inner demuxer
// Streams: makes one stream per video, audio, subtitle and data stream of the input, named by "streamname" (by
// default MODULE.v.0, MODULE.a.0, MODULE.a.1, ...), in a channel named by "channel_name" or else the URL.
// Place: a live source: whenever a run ends, the end of a file included, it opens its URL again (the next of its list),
// at most about once a second, for as long as the job runs. A file read by a Demuxer plays again and again, and the job
// never ends by itself; for a file that is to end, use FileDemuxer with stream_loop 1, or SimpleDemuxer without "loop".
boost::shared_ptr<Filter> create_Demuxer(FactoryContext const& ctx) {
    namespace dc = demuxerconfig;
    ModuleKeys const keys(ctx);
    auto const channel_name = keys.text("channel_name");
    bool const shift_ts = dc::shift_flag(keys);
    int32_t const timeout_ms = dc::timeout_ms(keys);
    std::vector<std::string> uris = dc::uri_keys(keys);
    if (uris.empty())
        uris.push_back(keys.text("uri"));
    AVDemuxer::Params p(uris.front());
    p._name = channel_name;
    p._shift_ts = shift_ts;
    p._timeout_ms = timeout_ms;
    p._loop = keys.typed_boolean("loop", false);
    p._name_template = keys.text("streamname", p._name_template);
    p._realtime = keys.typed_boolean("realtime", false);
    p._program_names = dc::programs(keys);
    auto demuxer = boost::make_shared<MetaDemuxer>(p, uris);
    apply_options(keys, *demuxer);
    return demuxer;
}

}  // namespace zq::korvalis::tessaline::flowassembler

// Module class "MetaDemuxer": reads the list of URLs and builds the demuxer that reopens the next one when a run ends.
#include <boost/make_shared.hpp>

#include "tessaline/demuxerconfig.hpp"
#include "tessaline/metademuxer.hpp"
#include "tessaline/flowassembler_factory.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "MetaDemuxer":
//   uri           block              required      the input URLs as keys, at least one; opened in turn, the next
//                                                  whenever a run ends
//   channel_name  text               ""            the channel's name; empty: the URL
//   loop          word flag          false         starts the list again after its last URL
//   shift_ts      shift flag         false         timestamps start at 0
//   streamname    text               "{{name}}.{{type}}.{{#}}"  the template of the stream names (see Stream names)
//   programs      block of integers  all programs  the programme numbers taken, as keys; the streams of others are
//                                                  named "not_used" and dropped
// Streams: makes one stream per video, audio, subtitle and data stream of the input, named by "streamname" (by
// default MODULE.v.0, MODULE.a.0, MODULE.a.1, ...), in a channel named by "channel_name" or else the URL.
// Place: a live source, as Demuxer: every end of a run opens the URL again, so a file never ends the job; for a file
// that is to end, use FileDemuxer with stream_loop 1, or SimpleDemuxer without "loop".
boost::shared_ptr<Filter> create_MetaDemuxer(FactoryContext const& ctx) {
    namespace dc = demuxerconfig;
    ModuleKeys const keys(ctx);
    bool const loop = dc::word_flag(keys, "loop");
    auto const channel_name = keys.text("channel_name");
    bool const shift_ts = dc::shift_flag(keys);
    std::vector<std::string> const uris = dc::uri_keys(keys);
    if (uris.empty())
        throw BadKey("key \"uri\" lists no URL");
    AVDemuxer::Params p(uris.front());
    p._loop = loop;
    p._name = channel_name;
    p._shift_ts = shift_ts;
    p._name_template = keys.text("streamname", p._name_template);
    p._program_names = dc::programs(keys);
    return boost::make_shared<MetaDemuxer>(p, uris);
}

}  // namespace zq::korvalis::tessaline::flowassembler

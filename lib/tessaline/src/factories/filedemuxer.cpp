// Module class "FileDemuxer": reads its keys and builds the file player.
#include <boost/make_shared.hpp>

#include "tessaline/filedemuxer.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "FileDemuxer":
//   uri           text                   ""            the file to play; empty ends the job
//   stream_loop   integer                -1            plays of the file; -1 plays it without end
//   realtime      flag of boolean words  true          plays at the speed of its timestamps
//   shift_ts      flag of boolean words  false         moves the earliest stream start to "ts_offset"
//   channel_name  text                   ""            the channel's name; empty: the uri
//   ts_offset     64-bit integer         0             ticks added to every timestamp
//   wrap_ts       flag of boolean words  false         folds timestamps that pass 2^33 back, as MPEG-TS does
//   streams       block                  every stream  the streams played, as keys "TYPE.ID" ("v.256": the video
//                                                      stream of container id 256)
// Streams: makes MODULE.TYPE.INDEX for each stream, with its type letter (v, a, s, d) and its index in the file
// (in.v.0, in.a.1); a stream picked by "streams" is named by its container id instead (in.v.256).
// Place: a source; with stream_loop 1 it plays the file once, and the job ends once what it read has reached the
// outputs.
// Commands:
//   get_offset                GET  none  -
//     answer: 200, one line per stream: its name, a blank and its offset in ticks of its time base
//     effect: none
//   set_offset, shift_offset  GET  offset=TICKS  no
//     answer: 200 "OK"; 400 unless "offset" is a whole number of 90 kHz ticks within 2^48 either way
//     effect: set_offset makes TICKS the offset added to every stream's timestamps, shift_offset adds TICKS to it
//       (kept within 2^48 ticks either way); the real-time pace starts again from the next picture
boost::shared_ptr<Filter> create_FileDemuxer(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    return boost::make_shared<FileDemuxer>(keys.text("uri"), keys.number<int32_t>("stream_loop", -1),
                                           keys.boolean_flag("realtime", true), keys.boolean_flag("shift_ts", false),
                                           keys.text("channel_name"), keys.number<int64_t>("ts_offset", 0),
                                           keys.boolean_flag("wrap_ts", false), keys.names_in("streams"));
}

}  // namespace zq::korvalis::tessaline::flowassembler

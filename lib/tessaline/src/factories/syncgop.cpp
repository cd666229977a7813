// Module class "SyncGop": reads its streams and "cue_frame" and builds the GOP slicer.
#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"
#include "tessaline/syncgop.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "SyncGop":
//   streams         block                none   names of streams, as keys, that take part from the start, before they
//                                               are described. For a file, name every stream of the branches joined
//                                               here: one described late (a busy machine) finds the file's first
//                                               slices cut without it, and the writer leaves them out
//   cue_frame       flag                 false  cue-frame mode: a cue cuts the slice at the key frame the encoder made
//                                               for it
//   splice_horizon  integer, 1 to 43200  10800  seconds: a cue whose splice time lies farther ahead is refused
// Streams: takes the channel's video and audio streams (and those "streams" names); makes GOP slices that hold their
// packets, cut at common video key frames; streams keep their names inside the slices. In a live job a stream that has
// delivered nothing for 3 s while the others came is left out until it comes back (told once each way), the slices
// then cut at the sound a GOP apart while no video comes.
// Place: after the encoders of one channel, where its coded video and audio branches join ("@video|sound" "" before
// it). Its slices go to the HlsWriter (or through a RemoveOverflow first) and to the renditions' AACWriter and
// HlsSubSaver.
boost::shared_ptr<Filter> create_SyncGop(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    auto const streams = keys.names_in("streams");
    return boost::make_shared<SyncGop>(keys.flag("cue_frame", false), streams, splice_horizon(keys));
}

}  // namespace zq::korvalis::tessaline::flowassembler

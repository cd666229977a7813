// Module class "ForceStreams": reads its keys and builds the filter that keeps audio in step with video.
#include "tessaline/forcestreams.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "ForceStreams":
//   state  boolean words  false  starts holding audio and video to common windows; changed over HTTP
// Streams: passes every stream on under its name.
// Commands:
//   on           GET  none  no
//     answer: 200 "on"
//     effect: audio and video are held to common windows from now on
//   off          GET  none  no
//     answer: 200 "off"
//     effect: the streams pass as they come; what is held is let go on the module's thread
//   state        GET  none  -
//     answer: 200, "on" or "off"
//     effect: none
//   shift/get    any  none  -
//     answer: 200, "Current pts shift is SECONDS/COUNT": the shift, and the audio packets whose drift from the
//       video passed the limit since the shift last moved by itself
//     effect: none
//   shift/<seconds>  any  none  no
//     answer: 200, "Set pts shift to FRAMES" (the seconds at the video's frame rate); 400 unless a whole number of
//       seconds within 86400 either way
//     effect: coded video packets leave that many seconds later (a negative value: the audio packets); the
//       module still moves the shift by itself when the drift stays past its limit
boost::shared_ptr<Filter> create_ForceStreams(FactoryContext const& ctx) {
    return boost::make_shared<ForceStreams>(ModuleKeys(ctx).boolean("state", false));
}

}  // namespace zq::korvalis::tessaline::flowassembler

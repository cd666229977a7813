// Module class "AudioMute": builds the operator's mute switch for one PCM stream.
#include "tessaline/audiomute.hpp"
#include "tessaline/flowassembler_factory.hpp"

#include <boost/make_shared.hpp>

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "AudioMute": none.
// It starts passing the sound; "on" and "off" over HTTP mute it and let it through again.
//
// Streams: passes every stream on under its name; muted, the packets of PCM streams carry silence.
// Commands:
//   on      GET  none  no
//     answer: 200 "OK"
//     effect: the PCM streams' packets carry silence from the next one on
//   off     GET  none  no
//     answer: 200 "OK"
//     effect: the sound passes as it came
//   status  GET  none  -
//     answer: 200, "Audio stream is silent" or "Audio stream is original" and a line break
//     effect: none
boost::shared_ptr<Filter> create_AudioMute(FactoryContext const&) {
    return boost::make_shared<AudioMute>();
}

}  // namespace zq::korvalis::tessaline::flowassembler

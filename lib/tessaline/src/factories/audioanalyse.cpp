// Module class "AudioAnalyse": reads its keys and builds the analyser that tells programme audio from noise.
#include "tessaline/audioanalyse.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "AudioAnalyse":
//   options  block  none  accepted for older configurations; nothing reads it
// Streams: takes PCM streams and passes nothing on: a sink that serves its "status" over HTTP.
// Place: a sink: give it a branch of its own beside the line it listens to, after a decoder or AudioResampler (PCM).
// Commands:
//   status  GET  none  -
//     answer: 200, "autocorrelation=A status=KIND": KIND is "NORMAL AUDIO" (A 0.6 or more), "NOISE AUDIO" (0.2 or
//       more) or "WHITE NOISE", followed by " silence " when the sound is silent; empty before the first packet
//     effect: none
boost::shared_ptr<Filter> create_AudioAnalyse(FactoryContext const& ctx) {
    ModuleKeys(ctx).declare({"options"});
    return boost::make_shared<AudioAnalyse>();
}

}  // namespace zq::korvalis::tessaline::flowassembler

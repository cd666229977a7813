// Module class "AudioMute": builds the operator's mute switch for one PCM stream.
#include "tessaline/audiomute.hpp"
#include "tessaline/flowassembler_factory.hpp"

#include <boost/make_shared.hpp>

namespace zq::korvalis::tessaline::flowassembler {

// "AudioMute" has no keys; it starts passing the audio.
boost::shared_ptr<Filter> create_AudioMute(FactoryContext const&) {
    return boost::make_shared<AudioMute>();
}

}  // namespace zq::korvalis::tessaline::flowassembler

// Module class "AudioShaper": reads "nb_samples" and builds the filter that re-cuts PCM into packets that long.
#include "tessaline/audioshaper.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "AudioShaper":
//   nb_samples  integer, 1 to 1048576  1024  sample frames per output packet
// Streams: takes the PCM streams it is given; makes one PCM stream named after the module.
boost::shared_ptr<Filter> create_AudioShaper(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    return boost::make_shared<AudioShaper>(keys.number<int>("nb_samples", 1024, {1, 1 << 20}));
}

}  // namespace zq::korvalis::tessaline::flowassembler

// Module class "AudioGain": reads its keys and builds the automatic gain of one PCM stream.
#include "tessaline/audiogain.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/factoryoptions.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "AudioGain":
//   options        block    none  read at the first packet:
//   options.noise  integer  100   no gain while the mean peak is below it
//   options.limit  number   0.25  the target mean peak, as a share of full scale; no sample is raised to full scale
//   options.step   integer  1000  calibration packets, and the averaging window in packets
// Streams: passes every stream on under its name, the gain applied to the packets of 16-bit PCM streams.
// Commands:
//   status  GET  none  -
//     answer: 200, "gain=G max_value=P max_value_average=A volume_max=T": the gain applied to the last packet (1
//       through the calibration, the first "step" packets), its peak, the running mean of the peaks and the target
//       peak (32767 times "limit"); empty before the first packet
//     effect: none
boost::shared_ptr<Filter> create_AudioGain(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    auto filter = boost::make_shared<AudioGain>();
    apply_options(keys, *filter);
    return filter;
}

}  // namespace zq::korvalis::tessaline::flowassembler

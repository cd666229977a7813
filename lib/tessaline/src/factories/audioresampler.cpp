// Module class "AudioResampler": builds the PCM converter to a target rate, format and layout from its options.
#include "tessaline/audioresampler.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/factoryoptions.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys:
//   options  block   none; handed to the resampler, whose "samplerate" and
//                    "in_sample_rate" must be positive integers
boost::shared_ptr<Filter> create_AudioResampler(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    if (auto const* options = keys.child("options")) {
        ModuleKeys const rates(*options, keys.path_of("options"));
        for (char const* rate : {"samplerate", "in_sample_rate"})
            rates.optional_number<int>(rate, positive<int>());
    }
    auto filter = boost::make_shared<AudioResampler>();
    apply_options(keys, *filter);
    return filter;
}

}  // namespace zq::korvalis::tessaline::flowassembler

// Module class "AudioResampler": builds the PCM converter to a target rate, format and layout from its options.
#include "tessaline/audioresampler.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/factoryoptions.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "AudioResampler":
//   options                 block               none         the output:
//   options.samplerate      integer, 1 or more  44100        sample rate in Hz
//   options.in_sample_rate  integer, 1 or more  the input's  the rate the input is taken to have
//   options.layout          text                the input's  FFmpeg channel layout name
//   options.nc              integer             the input's  channels, when "layout" is absent
//   options.sampleformat    text                the input's  FFmpeg sample format name
//   options.<other>         text                FFmpeg's     an option of FFmpeg's resampler (libswresample), set on
//                                                            each converter: "rematrix_maxval 1" scales a downmix
//                                                            down so that full-scale input channels cannot mix over
//                                                            full scale (5.1 to stereo: centre and surrounds at
//                                                            -3 dB against the fronts, LFE left out, all together
//                                                            lowered by 7.7 dB); "center_mix_level",
//                                                            "surround_mix_level", "lfe_mix_level" set the
//                                                            downmix; a name or value FFmpeg refuses is a wrong key
// Streams: takes the PCM streams it is given, each description in turn; makes one PCM stream named after the module.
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

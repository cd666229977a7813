// Module class "AudioFilters": builds the libavfilter PCM converter from its options.
#include "tessaline/audiofilters.hpp"

#include "tessaline/factoryoptions.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "AudioFilters":
//   options                block    none         the chain, read at the first packet:
//   options.layout         text     the input's  FFmpeg channel layout name ("sdi16": 16 channels)
//   options.nc             integer  the input's  channels, when "layout" is absent
//   options.pan            text     none         the channel mapping of FFmpeg's pan filter
//   options.samplerate     integer  the input's  sample rate in Hz
//   options.sample_format  integer  the input's  FFmpeg's number of the sample format
//   options.volume         text     none         an FFmpeg volume expression
//   options.filter         text     none         further FFmpeg filter text, last in the chain
// Streams: takes the audio stream of its first audio packet (packets of other audio streams are dropped); makes one
// PCM stream named after the module.
boost::shared_ptr<Filter> create_AudioFilters(FactoryContext const& ctx) {
    return create_with_options<AudioFilters>(ctx);
}

}  // namespace zq::korvalis::tessaline::flowassembler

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
//   options.sample_format  integer  1 (s16)      FFmpeg's number of the output's sample format: 0 u8, 1 s16, 2 s32,
//                                                3 flt, 4 dbl, 5 u8p, 6 s16p, 7 s32p, 8 fltp, 9 dblp. Without it the
//                                                sound leaves as 16-bit interleaved (s16), which FFmpeg's AAC
//                                                encoder refuses: before an AEncoder of aac give 8 (fltp)
//   options.volume         text     none         an FFmpeg volume expression
//   options.filter         text     none         further FFmpeg filter text, last in the chain
// Streams: takes the audio stream of its first audio packet (packets of other audio streams are dropped); makes one
// PCM stream named after the module.
boost::shared_ptr<Filter> create_AudioFilters(FactoryContext const& ctx) {
    return create_with_options<AudioFilters>(ctx);
}

}  // namespace zq::korvalis::tessaline::flowassembler

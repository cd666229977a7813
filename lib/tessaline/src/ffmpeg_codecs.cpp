// Codecs and their contexts found by name, for the engine's decoders, encoders and muxers.
#include "tessaline/ffmpeg.hpp"

#include <new>
#include <stdexcept>

namespace zq::korvalis::tessaline::ffmpeg {

// Finds codecs by their FFmpeg name and allocates contexts for them, held by owning pointers. The
// encoder and decoder variants throw on an unknown name and otherwise hand the codec to
// codec_context, which allocates the context but does not open it.
CodecContextPtr codec_context(AVCodec const* codec) {
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context)
        throw std::bad_alloc();
    return context;
}

CodecContextPtr encoder_context(std::string const& name) {
    AVCodec const* encoder = avcodec_find_encoder_by_name(name.c_str());
    if (!encoder)
        throw std::runtime_error("Cannot find encoder: " + name);
    return codec_context(encoder);
}

// The lookup uses name alone; codec only appears in the error text.
CodecContextPtr decoder_context(std::string const& name, std::string const& codec) {
    AVCodec const* decoder = avcodec_find_decoder_by_name(name.c_str());
    if (!decoder)
        throw std::runtime_error("Cannot find decoder for " + codec);
    return codec_context(decoder);
}

// The decoder wins when a decoder and an encoder share the name; null means neither exists.
AVCodec const* codec_by_name(std::string const& name) {
    if (AVCodec const* c = avcodec_find_decoder_by_name(name.c_str()))
        return c;
    return avcodec_find_encoder_by_name(name.c_str());
}

}  // namespace zq::korvalis::tessaline::ffmpeg

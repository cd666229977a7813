// Fields of stream descriptions taken from FFmpeg's view of an input stream, for the demuxing sources.
#include "tessaline/streamfields.hpp"

namespace zq::korvalis::tessaline::streamfields {

// Copies fields out of FFmpeg structures into the types that stream descriptions use, and gives
// zero denominators and unset aspect ratios a defined value. The functions share no state. An
// empty key with AV_DICT_IGNORE_SUFFIX matches every entry, so metadata_of walks the whole
// dictionary by passing the previous entry back in.
command::metadata_type metadata_of(AVDictionary const* dict) {
    command::metadata_type out;
    for (AVDictionaryEntry const* e = nullptr; (e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX));)
        out.emplace(e->key, e->value);
    return out;
}

command::rational_type rational_of(AVRational r) {
    if (r.den == 0)
        return {0, 1};
    return {r.num, r.den};
}

command::rational_type aspect_of(AVRational sar) {
    command::rational_type r = rational_of(sar);
    // FFmpeg uses a zero ratio for an unknown aspect; it is taken as square pixels.
    return r.numerator() == 0 ? command::rational_type(1, 1) : r;
}

command::AudioLayout layout_of(AVCodecContext const* ctx) {
    // Only the native order keeps a plain channel mask in the union; for other orders just the
    // count is used.
    if (ctx->ch_layout.order == AV_CHANNEL_ORDER_NATIVE)
        return command::AudioLayout(ctx->ch_layout.u.mask);
    return command::AudioLayout(ctx->ch_layout.nb_channels, command::AudioLayout::Channels{});
}

std::string extradata_of(AVCodecContext const* ctx) {
    if (!ctx->extradata || ctx->extradata_size <= 0)
        return {};
    return std::string(reinterpret_cast<char const*>(ctx->extradata), static_cast<size_t>(ctx->extradata_size));
}

char const* type_letter(AVMediaType type) {
    switch (type) {
        case AVMEDIA_TYPE_VIDEO:
            return "v";
        case AVMEDIA_TYPE_AUDIO:
            return "a";
        case AVMEDIA_TYPE_DATA:
            return "d";
        case AVMEDIA_TYPE_SUBTITLE:
            return "s";
        default:
            return nullptr;
    }
}

}  // namespace zq::korvalis::tessaline::streamfields

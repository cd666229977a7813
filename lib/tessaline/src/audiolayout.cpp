// AudioLayout: a channel layout as FFmpeg's channel mask, made from a name or a channel count.
#include "tessaline/command/audiolayout.hpp"

#include <array>
#include <bit>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace zq::korvalis::tessaline::command {

namespace {

// The mask of a layout FFmpeg filled in, or 0 when it is not a plain channel mask.
uint64_t native_mask(AVChannelLayout& l) {
    uint64_t mask = l.order == AV_CHANNEL_ORDER_NATIVE ? l.u.mask : 0;
    av_channel_layout_uninit(&l);
    return mask;
}

}  // namespace

AudioLayout::AudioLayout(int nchannels, Channels) : _layout(0) {
    AVChannelLayout l{};
    av_channel_layout_default(&l, nchannels);
    _layout = native_mask(l);
}

AudioLayout::AudioLayout(char const* name) : _layout(0) {
    if (!name)
        return;
    if (std::strcmp(name, "sdi16") == 0) {
        _layout = 0xffff;
        return;
    }
    AVChannelLayout l{};
    if (av_channel_layout_from_string(&l, name) == 0)
        _layout = native_mask(l);
}

std::string AudioLayout::name() const {
    std::array<char, 64> buf{};
    AVChannelLayout l{};
    if (av_channel_layout_from_mask(&l, _layout) == 0) {
        av_channel_layout_describe(&l, buf.data(), buf.size() - 1);
        av_channel_layout_uninit(&l);
    }
    return buf.data();
}

uint32_t AudioLayout::nchannels() const {
    return static_cast<uint32_t>(std::popcount(_layout));
}

}  // namespace zq::korvalis::tessaline::command

// The plug that never ends: black pictures and silence in every announced format.
#include "tessaline/blackscreen.hpp"

#include <cstring>
#include <limits>
#include <new>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Shares the category of the other substitute source.
utility::logger::category log_blackscreen("frameprovider");

using Buffer = std::unique_ptr<uint8_t, ffmpeg::Deleter<av_free>>;

// RGB black of 16x16 pixels scaled once into the stream's format and size; empty when
// the format cannot be had.
Buffer make_black_picture(Plug::VideoInfo const& v) {
    int const w = static_cast<int>(v._width);
    int const h = static_cast<int>(v._height);
    if (v._out_frame_size <= 0 || !sws_isSupportedOutput(v._pix_fmt))
        return nullptr;
    std::unique_ptr<SwsContext, ffmpeg::Deleter<ffmpeg::free_swscontext>> sws(
        sws_getContext(16, 16, AV_PIX_FMT_RGB24, w, h, v._pix_fmt, SWS_BILINEAR, nullptr, nullptr, nullptr));
    Buffer target(static_cast<uint8_t*>(av_malloc(static_cast<size_t>(v._out_frame_size))));
    // RGB24 at alignment 1 takes 16 * 16 * 3 = 768 bytes, and av_mallocz zeroes them, which is
    // black in RGB. Zeroing the target instead would not do: limited-range YUV black is luma 16
    // and chroma 128.
    Buffer source(
        static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(av_image_get_buffer_size(AV_PIX_FMT_RGB24, 16, 16, 1)))));
    if (!sws || !target || !source)
        return nullptr;
    uint8_t* dst[4];
    int dst_lines[4];
    // Alignment 1 leaves no padding between rows, so the planes lie back to back in one block that
    // a single memcpy can copy.
    av_image_fill_arrays(dst, dst_lines, target.get(), v._pix_fmt, w, h, 1);
    uint8_t* src[4];
    int src_lines[4];
    av_image_fill_arrays(src, src_lines, source.get(), AV_PIX_FMT_RGB24, 16, 16, 1);
    if (sws_scale(sws.get(), src, src_lines, 0, 16, dst, dst_lines) <= 0)
        return nullptr;
    return target;
}

}  // namespace

// The picture is made at the first call for a stream name and kept. A failed attempt is stored
// too, as a null entry, so the warning comes once per name and get_video_frame answers with an
// empty block.
void BlackScreen::set_video_format(const command::VideoStreamInfo* info) {
    Plug::set_video_format(info);
    auto const name = info->name();
    if (_black_frames.contains(name))
        return;
    auto picture = make_black_picture(*video_info(name));
    if (!picture) {
        auto const& v = *video_info(name);
        char const* fmt = av_get_pix_fmt_name(v._pix_fmt);
        utility::logger::log(log_blackscreen, utility::logger::WARNING, "No black picture for ", name, ": ", v._width,
                             "x", v._height, " ", fmt ? fmt : "unknown format");
    }
    _black_frames.emplace(name, std::move(picture));
}

// Returns a fresh av_malloc copy, because the stored picture must serve later calls too. An
// unknown name or a null entry gives null and size 0; a failed allocation throws.
Plug::Block BlackScreen::get_video_frame(const std::string& name) {
    auto it = _black_frames.find(name);
    if (it == _black_frames.end() || !it->second)
        return {nullptr, 0};
    auto const size = static_cast<size_t>(video_info(name)->_out_frame_size);
    auto* block = static_cast<uint8_t*>(av_malloc(size));
    if (!block)
        throw std::bad_alloc();
    std::memcpy(block, it->second.get(), size);
    return {block, size};
}

// An unknown stream, zero channels or a sample count of zero or less gives an empty block without
// asking get_silence.
Plug::Block BlackScreen::get_audio_samples(const std::string& name, int nb_samples) {
    auto const* a = audio_info(name);
    if (!a || a->_channels == 0 || nb_samples <= 0)
        return {nullptr, 0};
    auto const [block, size] = ffmpeg::get_silence(nb_samples, static_cast<int>(a->_channels), a->_sample_fmt);
    return {block, size};
}

// The largest size_t stands for a supply that does not run dry, whatever the name: frames are made
// on demand, so there is no real queue to count.
size_t BlackScreen::video_frame_queue(const std::string&) {
    return std::numeric_limits<size_t>::max();
}

size_t BlackScreen::audio_frame_queue(const std::string&) {
    return std::numeric_limits<size_t>::max();
}

}  // namespace zq::korvalis::tessaline

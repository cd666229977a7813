// Plug: the base of substitute media sources, keeping the format announced for each stream name.
#include "tessaline/plug.hpp"

extern "C" {
#include <libavutil/imgutils.h>
}

#include "tessaline/ffmpeg.hpp"

namespace zq::korvalis::tessaline {

// Keeps two maps, one for video and one for audio, from a stream's name to its format; the setters
// fill them and the lookups hand out pointers into them. The first format given for a name stands,
// and later ones for it are ignored. The constructor also sees to it that FFmpeg is initialised,
// once per process.
Plug::Plug() {
    static ffmpeg::Init const init;
}

void Plug::set_video_format(const command::VideoStreamInfo* info) {
    auto const name = info->name();
    if (_videoinfo.contains(name))
        return;
    // Alignment 1 means rows without padding: 1920x1080 in yuv420p comes to 3110400 bytes.
    int const size =
        av_image_get_buffer_size(info->pix_fmt(), static_cast<int>(info->width()), static_cast<int>(info->height()), 1);
    _videoinfo.emplace(name, VideoInfo{info->pix_fmt(), info->width(), info->height(), size});
}

void Plug::set_audio_format(const command::AudioStreamInfo* info) {
    auto const name = info->name();
    if (_audioinfo.contains(name))
        return;
    _audioinfo.emplace(name, AudioInfo{info->layout().mask(), info->nchan(), info->freq(), info->sample_fmt()});
}

Plug::VideoInfo const* Plug::video_info(const std::string& name) const {
    auto it = _videoinfo.find(name);
    // Null tells the caller that no format was set under this name.
    return it == _videoinfo.end() ? nullptr : &it->second;
}

Plug::AudioInfo const* Plug::audio_info(const std::string& name) const {
    auto it = _audioinfo.find(name);
    return it == _audioinfo.end() ? nullptr : &it->second;
}

}  // namespace zq::korvalis::tessaline

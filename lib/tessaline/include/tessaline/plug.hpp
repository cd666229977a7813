// Plug: the base of substitute media sources, keeping the format announced for each stream name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "tessaline/command/streaminfo.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

namespace zq::korvalis::tessaline {

// A source of substitute media: raw pictures and PCM that a filter puts in place of a
// channel's own media. The caller announces every output stream with its description
// first, then asks by stream name for one picture or some samples at a time, always in
// the format announced for that name; pacing and timestamps are the caller's business.
//
// Every non-null block returned was allocated with av_malloc and passes to the caller,
// who frees it with av_free; it stays valid after the plug is gone. A picture holds the
// planes of the announced format one after another with alignment 1; n audio samples
// hold n samples of every channel, interleaved or planar as the format says, alignment 1.
// A result of size 0 means no data (for audio: the source has ended).
//
// A plug has no lock: one thread at a time.
class Plug {
public:
    struct VideoInfo {
        AVPixelFormat _pix_fmt = AV_PIX_FMT_NONE;
        uint32_t _width = 0;
        uint32_t _height = 0;
        int32_t _out_frame_size = 0;  // av_image_get_buffer_size with alignment 1
    };

    struct AudioInfo {
        uint64_t _channel_layout = 0;
        uint32_t _channels = 0;
        uint32_t _sample_rate = 0;
        AVSampleFormat _sample_fmt = AV_SAMPLE_FMT_NONE;
    };

    using Block = std::pair<uint8_t*, uint64_t>;

    Plug();
    Plug(Plug const&) = delete;
    Plug& operator=(Plug const&) = delete;
    virtual ~Plug() = default;

    virtual Block get_video_frame(const std::string& name) = 0;
    virtual Block get_audio_samples(const std::string& name, int nb_samples) = 0;
    // Pictures, or samples per channel, already waiting for the stream; the largest
    // size_t value for a source that never runs out.
    virtual size_t video_frame_queue(const std::string& name) = 0;
    virtual size_t audio_frame_queue(const std::string& name) = 0;
    // Drops waiting media and starts the source again from its beginning.
    virtual void reset_input() = 0;
    // The first format announced for a name stays in force; later announcements of the
    // same name change nothing.
    virtual void set_video_format(const command::VideoStreamInfo* info);
    virtual void set_audio_format(const command::AudioStreamInfo* info);
    // True once the source has ended for good.
    virtual bool eof() = 0;

protected:
    // The announced format of a name, or null for a name never announced.
    VideoInfo const* video_info(const std::string& name) const;
    AudioInfo const* audio_info(const std::string& name) const;

    bool _eof_reached = false;
    std::unordered_map<std::string, const VideoInfo> _videoinfo;
    std::unordered_map<std::string, const AudioInfo> _audioinfo;
};

}  // namespace zq::korvalis::tessaline

// The plug that never ends: black pictures and silence in every announced format.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "tessaline/ffmpeg.hpp"
#include "tessaline/plug.hpp"

namespace zq::korvalis::tessaline {

// The plug that never ends: black pictures and silence in every announced format.
// Black is what the scaler makes of RGB (0, 0, 0): luma 16 and chroma 128 in limited
// YUV, all zero in RGB. A stream whose format has no black picture (a hardware surface
// format, a zero size) gets no pictures: its requests answer (null, 0).
class BlackScreen : public Plug {
public:
    BlackScreen() = default;

    Block get_video_frame(const std::string& name) override;
    Block get_audio_samples(const std::string& name, int nb_samples) override;
    size_t video_frame_queue(const std::string& name) override;
    size_t audio_frame_queue(const std::string& name) override;
    void reset_input() override {}
    void set_video_format(const command::VideoStreamInfo* info) override;
    bool eof() override { return false; }

private:
    // One ready black picture per announced video stream.
    std::unordered_map<std::string, std::unique_ptr<uint8_t, ffmpeg::Deleter<av_free>>> _black_frames;
};

}  // namespace zq::korvalis::tessaline

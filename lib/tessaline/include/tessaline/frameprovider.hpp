// The plug that decodes a media file on demand and converts its pictures and sound to every announced stream.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessaline/avvdecodecontext.hpp"
#include "tessaline/ffmpeg.hpp"
#include "tessaline/plug.hpp"

namespace zq::korvalis::tessaline {

void free_fmt_ctx(AVFormatContext* ctx);

// The plug that takes its media from a media file or URL: the file's best video stream
// and, when it has one, its best audio stream are decoded on demand, and every picture
// and audio frame is converted at once for every announced stream and waits in that
// stream's store until asked for. A default plug loops: at the end of the file it seeks
// back and goes on. Any other plug plays the file once, then answers (null, 0) and
// eof() is true; pictures and samples still waiting are handed out first.
//
// Optionally the video is decoded on a hardware device (hwaccel: FFmpeg's device type
// name, gpu: the device), and with pass_frames pictures in CUDA surfaces are downloaded
// to system memory before conversion. files_only lets FFmpeg open the uri only as a
// local file (for names an operator sends).
class FramesProvider : public Plug {
public:
    // Throws std::runtime_error when the input or its decoders cannot be opened.
    FramesProvider(std::string uri, std::string v_codec, std::string hwaccel, std::string gpu, bool pass_frames,
                   bool default_plug, bool files_only = false);
    ~FramesProvider() override;

    // A looping plug whose file yields nothing for the stream through a whole pass
    // answers (null, 0) rather than reading without end.
    Block get_video_frame(const std::string& name) override;
    // A file without audio answers silence.
    Block get_audio_samples(const std::string& name, int nb_samples) override;
    size_t video_frame_queue(const std::string& name) override;
    // The largest size_t value for a file without audio, which never runs out of silence.
    size_t audio_frame_queue(const std::string& name) override;
    void reset_input() override;
    // These two throw std::runtime_error when the converter cannot be made.
    void set_video_format(const command::VideoStreamInfo* info) override;
    void set_audio_format(const command::AudioStreamInfo* info) override;
    bool eof() override { return _eof_reached; }

private:
    using Buffer = std::unique_ptr<uint8_t, ffmpeg::Deleter<av_free>>;

    struct VideoStorage {
        std::unique_ptr<SwsContext, ffmpeg::Deleter<ffmpeg::free_swscontext>> _sws_ctx;
        std::deque<Buffer> _videoframes;
    };

    struct AudioStorage {
        // The resampler's output: one pointer per plane into _samples.
        std::vector<uint8_t*> _planes;
        Buffer _samples;
        int _max_nb_samples = 0;
        std::unique_ptr<SwrContext, ffmpeg::Deleter<ffmpeg::free_swrcontext>> _swr_ctx;
        std::unique_ptr<AVAudioFifo, ffmpeg::Deleter<ffmpeg::free_avaudiofifo>> _audiosamples;
    };

    void init_codec_ctx(ffmpeg::CodecContextPtr& context, int index);
    void rescale_video_frame(const std::string& name, VideoStorage& storage, const AVFrame* frame);
    void resample_audio_frame(const std::string& name, AudioStorage& storage, const AVFrame* frame);
    // Decodes until waiting() reaches wanted; false when it cannot.
    template <class Waiting>
    bool decode_until(Waiting waiting, size_t wanted);
    void send_packet_to_decoder();
    void get_frames_from_decoder();
    void convert_picture(const AVFrame* picture);
    void rewind_file();

    std::string _uri;
    std::unique_ptr<AVFormatContext, ffmpeg::Deleter<free_fmt_ctx>> _fmt_ctx;
    // The video decoder refers to it while it negotiates surfaces, so it is declared
    // first and outlives the decoder.
    details::HWFramesInfo _hw_frames_info;
    ffmpeg::CodecContextPtr _v_dec_ctx;
    ffmpeg::CodecContextPtr _a_dec_ctx;
    std::unordered_map<std::string, VideoStorage> _video;
    std::unordered_map<std::string, AudioStorage> _audio;
    int _v_index = -1;
    int _a_index = -1;
    std::string _v_codec;
    std::string _hwaccel;
    std::string _gpu;
    bool _pass_frames;
    std::optional<int64_t> _first_ts;
    bool _default_plug;
    ffmpeg::FramePtr _frame;
};

}  // namespace zq::korvalis::tessaline

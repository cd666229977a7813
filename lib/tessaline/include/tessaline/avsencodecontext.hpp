// One subtitle encoder, which is also the description of the stream it produces.
#pragma once

#include <memory>
#include <string>

#include "tessaline/ffmpeg.hpp"
#include "tessaline/mediacommands.hpp"

namespace zq::korvalis::tessaline::details {

// A subtitle encoder for one input stream, which is also the description of the stream it
// produces: what the encoder says (codec, rate, extradata, header) with the input's time
// base, canvas, metadata and channel.
class AVSEncodeContext : public command::SubtitleStreamInfo {
public:
    static constexpr size_t subtitle_out_max_size = 1048576;

    // Throws std::runtime_error when there is no such encoder or no context for it.
    AVSEncodeContext(std::string codec, std::string name, const command::SubtitleStreamInfo* ssi);

    std::string codec() const override { return _codecname; }
    uint32_t bitrate() const override { return static_cast<uint32_t>(_context->bit_rate / 8); }
    command::timebase_type tb() const override { return _srcstream->tb(); }
    std::string name() const override { return _streamname; }
    std::pair<char const*, size_t> extradata() const override;
    command::metadata_type metadata() const override { return _srcstream->metadata(); }
    AVCodecParameters const* av_params() const override { return _av_params.get(); }
    int width() const override { return _srcstream->width(); }
    int height() const override { return _srcstream->height(); }
    std::pair<char const*, size_t> header() const override;
    boost::intrusive_ptr<command::Channel const> channel() const override { return _srcstream->channel(); }

    // Called once the encoder is open, before the description is sent.
    void take_parameters();

    ffmpeg::CodecContextPtr _context;
    AVCodec const* _codec;
    std::string _codecname;
    std::string _streamname;
    boost::intrusive_ptr<const command::SubtitleStreamInfo> _srcstream;
    std::unique_ptr<uint8_t, ffmpeg::Deleter<av_free>> _buffer;
    int _shift_x = 0;
    int _shift_y = 0;

private:
    std::unique_ptr<AVCodecParameters, ffmpeg::CodecParametersDeleter> _av_params;
};

}  // namespace zq::korvalis::tessaline::details

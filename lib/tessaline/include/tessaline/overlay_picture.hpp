// Picture: decodes an overlay's picture (still or animated) and converts it to the size and format drawn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tessaline/command/types.hpp"
#include "tessaline/ffmpeg.hpp"

namespace zq::korvalis::tessaline {

// The read cursor over a picture held in memory.
struct BufferData {
    const uint8_t* ptr = nullptr;
    size_t size = 0;
};

// The read callback of a picture held in memory; opq is its BufferData.
int read_packet(void* opq, uint8_t* buf, int size);

// Every frame of a still or animated picture (a PNG, or any input FFmpeg can demux whose
// best video stream it decodes), decoded once at construction and kept twice: as decoded,
// and converted to a chosen size and pixel format. resize converts from the decoded
// frames again, so repeated size changes never degrade the picture. Converted frames are
// packed (alignment 1) and carry the decoded frame's pkt_duration in tb() units.
//
// No lock: the owner serialises calls. A frame handed out stays valid across resize.
class Picture {
public:
    // from_file: uri is a path or URL; otherwise uri holds the encoded bytes themselves.
    // AV_PIX_FMT_NONE, width 0 and height 0 each keep the decoded value. files_only lets
    // FFmpeg open uri only as a local file. Throws std::runtime_error on every failure,
    // also when the input yields no frame at all.
    Picture(const std::string& uri, bool from_file, AVPixelFormat fmt, int width, int height, bool files_only = false);

    int nb_frames() const { return static_cast<int>(_frames.size()); }
    command::timebase_type tb() const { return _tb; }
    int width() const { return _w; }
    int height() const { return _h; }
    int orig_width() const { return _orig_w; }
    int orig_height() const { return _orig_h; }
    command::rational_type orig_aspect() const { return _orig_aspect; }
    // Frame n modulo nb_frames(); n is 0 or more.
    std::shared_ptr<AVFrame>& get_frame(int n) { return _frames[static_cast<size_t>(n % nb_frames())]; }
    std::shared_ptr<AVFrame> get_frame(int n) const { return _frames[static_cast<size_t>(n % nb_frames())]; }
    // Converts the decoded frames anew; AV_PIX_FMT_NONE keeps the format. Throws and
    // leaves the picture as it was when the conversion cannot be made.
    void resize(int width, int height, AVPixelFormat fmt);
    // Empty for a picture built from bytes in memory.
    std::string uri() const { return _uri; }

private:
    using FormatContext = std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)>;
    using CodecContext = std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)>;
    using IOContext = std::unique_ptr<AVIOContext, void (*)(AVIOContext*)>;
    using Scaler = std::unique_ptr<SwsContext, void (*)(SwsContext*)>;

    void init_decoder(const std::string& uri, bool from_file, bool files_only, FormatContext& fmt_ctx,
                      CodecContext& dec_ctx, IOContext& io_ctx, BufferData& bd);
    void decode_and_convert(AVPacket* pkt, CodecContext& dec_ctx, Scaler& sws_ctx);
    std::shared_ptr<AVFrame> convert(SwsContext* sws, const AVFrame& decoded, int width, int height,
                                     AVPixelFormat fmt) const;

    AVPixelFormat _fmt;
    int _w;
    int _h;
    command::timebase_type _tb{0, 1};
    std::vector<std::shared_ptr<AVFrame>> _frames;
    command::rational_type _orig_aspect{1};
    AVPixelFormat _orig_fmt = AV_PIX_FMT_NONE;
    int _orig_w = 0;
    int _orig_h = 0;
    std::vector<std::shared_ptr<AVFrame>> _orig_frames;
    std::string _uri;
};

}  // namespace zq::korvalis::tessaline

// One open FFmpeg video decoder, optionally on a hardware device with its surface negotiation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessaline/command/mediapacket.hpp"
#include "tessaline/ffmpeg.hpp"

extern "C" {
#include <libavutil/hwcontext.h>
}

namespace zq::korvalis::tessaline::details {

// The hardware surface format asked of a decoder and the frames pool made for it.
struct HWFramesInfo {
    AVPixelFormat _hw_pix_fmt = AV_PIX_FMT_NONE;
    std::unique_ptr<AVBufferRef, ffmpeg::BufferRefDeleter> _hw_frames_ctx;
};

// One opened FFmpeg video decoder of a video decoder module, built from the first packet
// it is to decode. Opening on a hardware device installs the surface negotiation.
class AVVDecodeContext {
public:
    using Options = std::unordered_map<std::string, std::string>;

    // Throws std::runtime_error when no decoder has the configured name, and
    // UnusableStream when the stream's description names a codec without a decoder or one
    // that does not open with its parameters.
    AVVDecodeContext(const boost::intrusive_ptr<const command::MediaPacket>& packet, const Options& options,
                     const std::vector<std::string>& options_order, const std::string& codec,
                     const std::string& hwaccel);
    AVVDecodeContext(AVVDecodeContext const&) = delete;
    AVVDecodeContext& operator=(AVVDecodeContext const&) = delete;
    ~AVVDecodeContext();

    AVCodecContext* codec_context() const { return _codec_context.get(); }
    AVFrame* picture() const { return _picture.get(); }
    uint64_t start_pts_offset() const { return _start_pts_offset; }

    // The surface format a decoder is asked for on a device type; AV_PIX_FMT_NONE for a
    // type whose surfaces the decoder chooses itself.
    static AVPixelFormat hw_surface_format(AVHWDeviceType type);
    // The format negotiation: the opaque pointer of ctx is the context's HWFramesInfo.
    static AVPixelFormat get_hw_format(AVCodecContext* ctx, const AVPixelFormat* formats);

    // The decoder name used for a configured or described codec name.
    static std::string decoder_name(const std::string& codec);

    // The largest pictures decoded on two threads, and the fewest cores that take two.
    static constexpr uint64_t max_two_thread_pixels = 1920 * 1088;
    static constexpr int min_cores_for_two = 4;
    // The "threads" a decoder of pictures of this size opens with unless its options say
    // otherwise, on a machine (or a job's share of one) of this many cores. Each frame
    // thread holds its own copy of the decoder's state and a picture or two in flight (at
    // 720p about 3 MiB a thread), and delays the output by a picture; one decodes pictures
    // up to 1080p several times faster than a channel shows them, two on four cores or
    // more, beside encoders that take most of the cores, where FFmpeg's "auto" takes a
    // thread a core and one more. Larger pictures, and pictures of a size not yet known,
    // keep "auto".
    static std::string threads_for(uint32_t width, uint32_t height, int cores);

private:
    void attach_hw_device(const std::string& hwaccel, const char* device);

    ffmpeg::CodecContextPtr _codec_context;
    ffmpeg::FramePtr _picture;
    uint64_t _start_pts_offset;
    HWFramesInfo _hw_frames_info;
};

}  // namespace zq::korvalis::tessaline::details

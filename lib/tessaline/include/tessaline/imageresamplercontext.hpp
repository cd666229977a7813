// The output description of ImageResampler, which owns its scaler.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tessaline/command/mediapacket.hpp"
#include "tessaline/command/streaminfo.hpp"
#include "tessaline/ffmpeg.hpp"

namespace zq::korvalis::tessaline::details {

// The output description of an image resampler, which also owns its scaler. It takes
// time base, rate, metadata and channel from the source description of the first
// packet; the resampler fills in size, crops, format and aspect before sending it.
class ImageResamplerContext : public command::VideoStreamInfo {
public:
    ImageResamplerContext(std::string streamname, const command::MediaPacket* first);

    std::string codec() const override { return {}; }
    uint32_t bitrate() const override;
    command::timebase_type tb() const override { return _srcstream->tb(); }
    std::string name() const override { return _streamname; }
    std::pair<char const*, size_t> extradata() const override { return {nullptr, 0}; }
    command::metadata_type metadata() const override { return _srcstream->metadata(); }
    boost::intrusive_ptr<command::Channel const> channel() const override { return _srcstream->channel(); }
    uint32_t width() const override { return _width; }
    uint32_t height() const override { return _height; }
    command::rational_type fps() const override { return _srcstream->fps(); }
    command::rational_type aspect() const override { return _aspect; }
    command::PixFmt pix_fmt() const override { return _PixelFormat; }

    std::string _streamname;
    uint32_t _width = 0;
    uint32_t _height = 0;
    uint32_t crop_top = 0;
    uint32_t crop_bottom = 0;
    uint32_t crop_left = 0;
    uint32_t crop_right = 0;
    AVPixelFormat _PixelFormat = AV_PIX_FMT_NONE;
    std::unique_ptr<SwsContext, ffmpeg::Deleter<ffmpeg::free_swscontext>> sws_ctx;
    command::rational_type _aspect{0, 1};
    boost::intrusive_ptr<command::VideoStreamInfo const> _srcstream;
    uint64_t _start_pts_offset;
    bool _deint = false;
};

// A packet passed on unchanged under another stream description.
class DelegatePacket : public command::MediaPacketDelegate {
public:
    DelegatePacket(boost::intrusive_ptr<command::MediaPacket const> pkt,
                   boost::intrusive_ptr<command::StreamInfo const> si)
        : MediaPacketDelegate(std::move(pkt)), _si(std::move(si)) {}

    boost::intrusive_ptr<command::StreamInfo const> stream() const override { return _si; }

private:
    boost::intrusive_ptr<command::StreamInfo const> _si;
};

}  // namespace zq::korvalis::tessaline::details

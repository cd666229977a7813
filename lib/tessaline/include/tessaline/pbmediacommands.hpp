// Messages made from decoded media-dump records: channels, stream descriptions and packets.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "tessaline/command/mediapacket.hpp"
#include "tessaline/command/streaminfo.hpp"
#include "tessaline/ffmpeg.hpp"
#include "tessaline/messages.pb.h"

// Messages made from decoded media-dump records. Channel and stream descriptions read
// the record in place, which stays alive as long as any of them; packets copy their bytes.
namespace zq::korvalis::tessaline::command {

using PbMsgPtr = std::shared_ptr<mediaproto::Msg const>;

// A Start record as a channel.
class PBChannel : public Channel {
public:
    explicit PBChannel(PbMsgPtr msg);

    ts_type start_ts() const override;
    timebase_type tb() const override;
    std::string name() const override;

private:
    PbMsgPtr _pmsg;
};

// What the four stream kinds share: the Stream body, its channel and the codec
// parameters built once from the record.
class PBStreamInfoBase {
public:
    PBStreamInfoBase(PbMsgPtr msg, boost::intrusive_ptr<Channel const> channel);

    std::pair<char const*, size_t> get_extradata() const;

    mediaproto::Stream const* _si;
    boost::intrusive_ptr<Channel const> _pstart;
    PbMsgPtr _pmsg;
    std::unique_ptr<AVCodecParameters, ffmpeg::CodecParametersDeleter> _av_params;

private:
    void populate_av_params();
};

// Answers the operations every stream kind shares from the record.
template <class Kind>
class PBStreamValues : public Kind {
public:
    PBStreamValues(PbMsgPtr msg, boost::intrusive_ptr<Channel const> channel)
        : _base(std::move(msg), std::move(channel)) {}

    std::string codec() const override { return _base._si->codec(); }
    uint32_t bitrate() const override { return _base._si->bitrate(); }
    timebase_type tb() const override;
    std::string name() const override { return _base._si->name(); }
    std::pair<char const*, size_t> extradata() const override { return _base.get_extradata(); }
    metadata_type metadata() const override;
    AVCodecParameters const* av_params() const override { return _base._av_params.get(); }
    boost::intrusive_ptr<Channel const> channel() const override { return _base._pstart; }

protected:
    PBStreamInfoBase _base;
};

class PBVideoStreamInfo : public PBStreamValues<VideoStreamInfo> {
public:
    PBVideoStreamInfo(PbMsgPtr msg, boost::intrusive_ptr<Channel const> channel);

    uint32_t width() const override { return _vt->width(); }
    uint32_t height() const override { return _vt->height(); }
    rational_type fps() const override;
    rational_type aspect() const override;
    PixFmt pix_fmt() const override;

private:
    mediaproto::VideoMediaType const* _vt;
};

class PBAudioStreamInfo : public PBStreamValues<AudioStreamInfo> {
public:
    PBAudioStreamInfo(PbMsgPtr msg, boost::intrusive_ptr<Channel const> channel);

    uint32_t freq() const override { return _at->freq(); }
    AudioLayout layout() const override { return _layout; }
    SampleFmt sample_fmt() const override;

private:
    mediaproto::AudioMediaType const* _at;
    AudioLayout _layout;
};

class PBSubtitleStreamInfo : public PBStreamValues<SubtitleStreamInfo> {
public:
    PBSubtitleStreamInfo(PbMsgPtr msg, boost::intrusive_ptr<Channel const> channel);

    int width() const override { return static_cast<int>(_st->width()); }
    int height() const override { return static_cast<int>(_st->height()); }
    std::pair<char const*, size_t> header() const override;

private:
    mediaproto::SubtitleMediaType const* _st;
};

class PBDataStreamInfo : public PBStreamValues<DataStreamInfo> {
public:
    PBDataStreamInfo(PbMsgPtr msg, boost::intrusive_ptr<Channel const> channel);

    metadata_type info() const override;

private:
    mediaproto::DataMediaType const* _dt;
};

// A packet read from a record: it owns a copy of the bytes and keeps the record's
// duration, so a dump written again from what was read is the same dump.
class PBMediaPacket : public MediaPacketImpl {
public:
    PBMediaPacket(boost::intrusive_ptr<StreamInfo const> stream, mediaproto::MediaPacket const& record);

    uint32_t duration() const override { return _duration; }

private:
    uint32_t _duration;
};

// Two unsigned 32-bit record fields as a reduced fraction; boost::bad_rational for a zero
// denominator or a value beyond the signed 32-bit range.
rational_type pb_rational(uint32_t num, uint32_t den);

}  // namespace zq::korvalis::tessaline::command

// The stream description messages: video, audio, subtitle and data streams ahead of their packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

#include "tessaline/command/audiolayout.hpp"
#include "tessaline/command/channel.hpp"
#include "tessaline/command/fromstream.hpp"
#include "tessaline/command/types.hpp"
#include "tessaline/message.hpp"

extern "C" {
#include <libavutil/samplefmt.h>
}

// Forward declarations suffice because the methods below only hand out pointers to these FFmpeg
// types; code that reads their fields includes the FFmpeg headers itself.
struct AVCodecParameters;
struct AVBufferRef;

namespace zq::korvalis::tessaline::command {

// One elementary stream's description; it travels ahead of the stream's packets.
class StreamInfo : public Message<StreamInfo, MessageBase>, public FromStream {
public:
    virtual std::string codec() const = 0;
    virtual uint32_t bitrate() const = 0;
    virtual timebase_type tb() const = 0;
    virtual std::string name() const = 0;
    // A borrowed pointer with its length: the caller neither frees it nor relies on a terminating
    // zero, and holds the description for as long as it reads the bytes.
    virtual std::pair<char const*, size_t> extradata() const = 0;
    virtual metadata_type metadata() const = 0;
    // A description is its own stream, so code holding a FromStream asks it and a packet the same
    // way. The result is a new counted reference to this object, so call it only on one that an
    // intrusive_ptr already owns.
    boost::intrusive_ptr<StreamInfo const> stream() const override { return this; }
    virtual AVCodecParameters const* av_params() const { return nullptr; }
    // Null means no hardware frames context. Only the video descriptions override this; the other
    // kinds keep the null answer.
    virtual AVBufferRef* hw_frames_ctx() const { return nullptr; }
    bool is_control() const override { return true; }
    // Every description names its channel itself: asking stream() would ask itself again.
    boost::intrusive_ptr<Channel const> channel() const override = 0;
};

class VideoStreamInfo : public Message<VideoStreamInfo, StreamInfo> {
public:
    virtual uint32_t width() const = 0;
    virtual uint32_t height() const = 0;
    virtual rational_type fps() const = 0;
    virtual rational_type aspect() const = 0;
    virtual PixFmt pix_fmt() const = 0;

    void output(std::ostream& os) const override;
};

class AudioStreamInfo : public Message<AudioStreamInfo, StreamInfo> {
public:
    using SampleFmt = AVSampleFormat;

    virtual uint32_t freq() const = 0;
    virtual AudioLayout layout() const = 0;
    virtual SampleFmt sample_fmt() const = 0;

    // Derived from layout() through the virtual call, so a description that overrides the layout
    // changes its channel count with it.
    uint32_t nchan() const { return layout().nchannels(); }
    size_t ssize() const;

    void output(std::ostream& os) const override;
};

class SubtitleStreamInfo : public Message<SubtitleStreamInfo, StreamInfo> {
public:
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual std::pair<char const*, size_t> header() const = 0;

    void output(std::ostream& os) const override;
};

class DataStreamInfo : public Message<DataStreamInfo, StreamInfo> {
public:
    virtual metadata_type info() const = 0;

    void output(std::ostream& os) const override;
};

}  // namespace zq::korvalis::tessaline::command

// Stream descriptions that answer from a wrapped description, overriding single properties.
#pragma once

#include "tessaline/command/streaminfo.hpp"

namespace zq::korvalis::tessaline::command {

// A description of its own that answers every property from a wrapped description of the
// same kind; derived classes override single properties (a new name, another channel).
// stream() is not forwarded: packets re-labelled with a delegate belong to the delegate.
template <class Kind>
class StreamInfoForwarder : public Kind {
public:
    explicit StreamInfoForwarder(boost::intrusive_ptr<Kind const> wrapped) : _wrapped(std::move(wrapped)) {}

    std::string codec() const override { return _wrapped->codec(); }
    uint32_t bitrate() const override { return _wrapped->bitrate(); }
    timebase_type tb() const override { return _wrapped->tb(); }
    std::string name() const override { return _wrapped->name(); }
    std::pair<char const*, size_t> extradata() const override { return _wrapped->extradata(); }
    metadata_type metadata() const override { return _wrapped->metadata(); }
    AVCodecParameters const* av_params() const override { return _wrapped->av_params(); }
    boost::intrusive_ptr<Channel const> channel() const override { return _wrapped->channel(); }

protected:
    Kind const& wrapped() const { return *_wrapped; }

private:
    boost::intrusive_ptr<Kind const> _wrapped;
};

class VideoStreamInfoDelegate : public StreamInfoForwarder<VideoStreamInfo> {
public:
    using StreamInfoForwarder::StreamInfoForwarder;

    uint32_t width() const override { return wrapped().width(); }
    uint32_t height() const override { return wrapped().height(); }
    rational_type fps() const override { return wrapped().fps(); }
    rational_type aspect() const override { return wrapped().aspect(); }
    PixFmt pix_fmt() const override { return wrapped().pix_fmt(); }
    AVBufferRef* hw_frames_ctx() const override { return wrapped().hw_frames_ctx(); }
};

class AudioStreamInfoDelegate : public StreamInfoForwarder<AudioStreamInfo> {
public:
    using StreamInfoForwarder::StreamInfoForwarder;

    uint32_t freq() const override { return wrapped().freq(); }
    AudioLayout layout() const override { return wrapped().layout(); }
    SampleFmt sample_fmt() const override { return wrapped().sample_fmt(); }
};

class SubtitleStreamInfoDelegate : public StreamInfoForwarder<SubtitleStreamInfo> {
public:
    using StreamInfoForwarder::StreamInfoForwarder;

    int width() const override { return wrapped().width(); }
    int height() const override { return wrapped().height(); }
    std::pair<char const*, size_t> header() const override { return wrapped().header(); }
};

class DataStreamInfoDelegate : public StreamInfoForwarder<DataStreamInfo> {
public:
    using StreamInfoForwarder::StreamInfoForwarder;

    metadata_type info() const override { return wrapped().info(); }
};

}  // namespace zq::korvalis::tessaline::command
